// Figures of the terminal mode on the virtual adapter and a real pty; prints them, asserts
// nothing: CPU time when idle, the round trip of a typed byte, and the highest rate from the
// board that arrives whole.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

static const std::string L = LOADER_BIN;

// CPU seconds of the loader's own thread (the adapter's line thread is the fixture's).
static double cpu_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Runs a terminal session at baud and hands the running session to body.
static void session(int baud, const std::function<void(pid_t, Line &, Pty &)> &body)
{
    Scratch s;
    Line b = Line::listen(s.line());
    Pty pty;
    termios t;
    tcgetattr(pty.slave, &t);
    t.c_oflag &= ~OPOST; // so that what the board sends shows unchanged
    tcsetattr(pty.slave, TCSANOW, &t);
    Options o;
    o.during = [&](pid_t pid) {
        if (!b.accept(10000) || b.read(16, 10000).size() != 16)
            return;
        b.write(std::string("ACK\0", 4));
        b.read(16, 10000);
        for (int i = 0; i < 1000; i++) { // until the loader has the terminal
            termios now;
            tcgetattr(pty.slave, &now);
            if (!(now.c_lflag & ICANON))
                break;
            usleep(2000);
        }
        usleep(100000);
        body(pid, b, pty);
        pty.type("\x04");
        b.read(1 << 20, 2000);
    };
    run_loader(s, {L, "libftdi", s.image("a.bin", 16), "0", "0", "-b", std::to_string(baud), "-t", pty.path}, o);
}

static void idle_cpu()
{
    session(115200, [](pid_t pid, Line &, Pty &) {
        double c0 = cpu_of(pid), t0 = now_s();
        sleep(3);
        double share = (cpu_of(pid) - c0) / (now_s() - t0);
        printf("idle terminal mode: %.2f %% of one core (goal <= 2 %%)\n", share * 100);
    });
}

static void round_trip()
{
    session(115200, [](pid_t, Line &b, Pty &pty) {
        std::vector<double> ms;
        for (int i = 0; i < 40; i++) {
            double t0 = now_s();
            pty.type("k");
            Bytes c = b.read(1, 2000);
            b.write(c); // the board echoes at once
            if (c.size() != 1 || pty.screen(1, 2000) != "k")
                break;
            ms.push_back((now_s() - t0) * 1e3);
            usleep(37000); // land at other phases of the poll
        }
        std::sort(ms.begin(), ms.end());
        if (ms.empty())
            return (void)printf("round trip: FAILED\n");
        printf("round trip of a typed byte at 115200: median %.1f ms, worst %.1f ms "
               "(goal <= 36 ms: two polls and the latency timer)\n",
               ms[ms.size() / 2], ms.back());
    });
}

// Sends 1.5 s of steady traffic at fraction f of the line rate; true when all of it arrived.
static bool arrives_whole(int baud, double f)
{
    bool whole = false;
    session(baud, [&](pid_t, Line &b, Pty &pty) {
        const double seconds = 1.5;
        size_t total = size_t(baud / 10 * f * seconds);
        Bytes data = pattern(total);
        std::string got;
        std::thread reader([&] { got = pty.screen(total, 1500); });
        double t0 = now_s();
        for (size_t sent = 0; sent < total;) {
            size_t due = std::min(total, size_t((now_s() - t0) * baud / 10 * f) + 1);
            if (due > sent)
                b.write(Bytes(data.begin() + sent, data.begin() + due));
            sent = std::max(sent, due);
            usleep(1000);
        }
        reader.join();
        whole = got == std::string(data.begin(), data.end());
    });
    return whole;
}

static void steady_rate(int baud)
{
    double lo = 0, hi = 1.0;
    if (arrives_whole(baud, hi))
        lo = hi;
    for (int i = 0; i < 6 && hi - lo > 0.02; i++) {
        double mid = (lo + hi) / 2;
        (arrives_whole(baud, mid) ? lo : hi) = mid;
    }
    printf("highest steady rate from the board without loss at %d baud: %.2f of the line rate\n",
           baud, lo);
}

int main()
{
    idle_cpu();
    round_trip();
    steady_rate(115200);
    steady_rate(921600);
}
