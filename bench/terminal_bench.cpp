// Figures of the terminal mode on the virtual adapter and a real pty; prints them, asserts
// nothing: the loss when the board streams at fixed fractions of the line rate (and the
// longest time a stream went without a USB read), the largest paste echoed back whole, the
// round trip of a typed byte, and CPU time when idle and while the board streams.
// A rate the library refuses is an error, not a figure.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "harness.h"

static const std::string L = LOADER_BIN;
static std::mt19937 rng(std::random_device{}());

// CPU seconds of the loader's own thread (the adapter's line thread is the fixture's).
static double cpu_of(pid_t pid)
{
    return cpu_seconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}

struct Run {
    pid_t pid;
    Line &b;
    Pty &pty;
    const Scratch &s;
};

// Runs a terminal session at baud and hands the running session to body; exits with an error
// when the session did not come up (a refused rate, above all).
static void session(int baud, const std::function<void(Run &)> &body)
{
    Scratch s;
    Line b = Line::listen(s.line());
    Pty pty;
    termios t;
    tcgetattr(pty.slave, &t);
    t.c_oflag &= ~OPOST; // so that what the board sends shows unchanged
    tcsetattr(pty.slave, TCSANOW, &t);
    Options o;
    bool up = false;
    o.during = [&](pid_t pid) {
        if (!b.accept(10000) || b.read(16, 10000).size() != 16)
            return;
        b.write(std::string("ACK\0", 4));
        b.read(16, 10000);
        wait_raw(pty.slave, nullptr, 2000); // until the loader has the terminal
        usleep(100000);
        up = true;
        Run r{pid, b, pty, s};
        body(r);
        pty.type("\x04");
        b.read(1 << 20, 2000);
    };
    Result r = run_loader(
        s,
        {L, "libftdi", s.image("a.bin", 16), "0", "0", "-b", std::to_string(baud), "-t", pty.path},
        o);
    if (!up) {
        fprintf(stderr, "terminal_bench: no session at %d baud:\n%s", baud, r.out.c_str());
        exit(1);
    }
}

// Sleeps a random time within one idle cycle of the loop (a 16 ms read and a pause).
static void random_moment()
{
    sleep_ms(std::uniform_int_distribution<int>(0, 40)(rng));
}

static void idle_cpu(int baud)
{
    session(baud, [&](Run &r) {
        double c0 = cpu_of(r.pid), t0 = now_s();
        sleep(3);
        double share = (cpu_of(r.pid) - c0) / (now_s() - t0);
        printf("idle terminal mode at %d baud: %.2f %% of one core (goal <= 2 %%)\n", baud,
               share * 100);
    });
}

static void round_trip()
{
    session(115200, [](Run &r) {
        std::vector<double> ms;
        for (int i = 0; i < 40; i++) {
            double t0 = now_s();
            r.pty.type("k");
            Bytes c = r.b.read(1, 2000);
            r.b.write(c); // the board echoes at once
            if (c.size() != 1 || r.pty.screen(1, 2000) != "k")
                break;
            ms.push_back((now_s() - t0) * 1e3);
            random_moment();
        }
        std::sort(ms.begin(), ms.end());
        if (ms.empty())
            return (void)printf("round trip: FAILED\n");
        printf("round trip of a typed byte at 115200: median %.1f ms, worst %.1f ms "
               "(goal <= 36 ms; 27 ms median before the terminal mode was reworked)\n",
               ms[ms.size() / 2], ms.back());
    });
}

// Streams at fixed fractions of the line rate, trials times each from a random moment of the
// loop's idle cycle, and prints the bytes lost at each; at the full rate the board keeps the
// line busy.
static void loss(int baud)
{
    const double fractions[] = {0.5, 0.9, 0.95, 1.0};
    const int trials = 3;
    const double seconds = 1.5;
    std::string figures;
    double best = 0, gap = 0, cpu = 0;
    bool clean = true;
    session(baud, [&](Run &r) {
        PtyReader reader(r.pty);
        size_t seen = 0;
        for (double f : fractions) {
            long lost = 0;
            for (int k = 0; k < trials; k++) {
                Bytes p = pattern(size_t(baud / 10 * f * seconds), (uint8_t)k);
                std::string data(p.begin(), p.end());
                random_moment();
                double c0 = cpu_of(r.pid), t0 = now_s();
                stream_to(r.b, data, baud / 10.0 * f, f >= 1 ? 0.1 : 0);
                std::string got = reader.wait(seen + data.size(), 500);
                if (f >= 1)
                    cpu = std::max(cpu, (cpu_of(r.pid) - c0) / (now_s() - t0));
                got.erase(0, seen);
                seen += got.size();
                if (got != data) // bytes dropped, or (never seen) changed
                    lost += std::max(1L, (long)data.size() - (long)got.size());
                sleep_ms(100);
            }
            char t[64];
            snprintf(t, sizeof t, "%s%ld", figures.empty() ? "" : " / ", lost);
            figures += t;
            clean = clean && lost == 0;
            if (clean)
                best = f;
        }
        gap = largest_read_gap(r.s.read_log());
    });
    printf("board streaming at %d baud: bytes lost at 0.50 / 0.90 / 0.95 / 1.00 of the line "
           "(%d trials of %.1f s each): %s\n",
           baud, trials, seconds, figures.c_str());
    printf("  highest steady rate without loss in any trial: %.2f of the line (goal 1.00); longest "
           "stretch "
           "without a USB read: %.2f ms (the receive buffer lasts %.2f ms)\n",
           best, gap, 256 * 10 * 1e3 / baud);
    if (baud == 3000000)
        printf("  CPU while the board streams at the full rate: %.0f %% of one core (goal well "
               "under one core)\n",
               cpu * 100);
}

// Pastes of growing size into the terminal, to a board that echoes, at baud.
static void paste(int baud)
{
    size_t whole = 0;
    double rate = 0;
    std::string lost;
    for (size_t size : {4096, 16384, 65536, 131072}) {
        bool ok = false;
        session(baud, [&](Run &r) {
            std::string text = numbered_lines(size / 70 + 1);
            text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
            text.resize(size);
            PtyReader reader(r.pty);
            EchoBoard echo(r.b);
            double t0 = now_s();
            std::thread typing([&] { r.pty.type(text); });
            std::string got = reader.wait(text.size(), 3000);
            rate = size / (now_s() - t0);
            typing.join();
            echo.stop();
            ok = got == text;
        });
        if (!ok)
            break;
        whole = size;
    }
    printf("paste echoed back whole at %d baud: every size tried up to %zu bytes%s "
           "(goal: any size); %.1f KiB/s at that size\n",
           baud, whole, whole == 131072 ? "" : " (the next was not whole)", rate / 1024);
}

// Runs every figure, or those named: idle, trip, loss, paste (loss takes rates after it).
int main(int argc, char **argv)
{
    std::vector<std::string> what(argv + 1, argv + argc);
    auto wanted = [&](const char *name) {
        return what.empty() || std::find(what.begin(), what.end(), name) != what.end();
    };
    std::vector<int> rates;
    for (auto &w : what)
        if (atoi(w.c_str()) > 0)
            rates.push_back(atoi(w.c_str()));
    if (rates.empty()) {
        rates = {115200, 460800, 921600, 1500000, 3000000};
#ifdef LOADER_LIBFTDI1
        rates.insert(rates.begin() + 4, 2000000); // libftdi 0.20 refuses it
#endif
    }
    if (wanted("idle")) {
        idle_cpu(115200);
        idle_cpu(3000000);
    }
    if (wanted("trip"))
        round_trip();
    if (wanted("loss"))
        for (int baud : rates)
            loss(baud);
    if (wanted("paste"))
        paste(921600);
}
