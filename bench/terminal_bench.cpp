// Figures of the terminal mode on the virtual adapter and a real pty; prints them, asserts
// nothing: CPU and wake-ups when idle, the round trip of a typed byte, a key's way to the board
// while the board streams beside the same with the board silent, bursts at random moments at
// 3000000 baud beside the same loader at a real-time priority, pastes to a board that echoes,
// the loss when the board streams at fixed fractions of the line rate (and the longest time a
// stream went without a USB read), and a full-rate flood with CPU hogs on the loader's core
// beside the same loader at a real-time priority. Each figure carries the machine's load.
// A rate the library refuses is an error, not a figure.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

static const std::string L = LOADER_BIN;
static std::mt19937 rng(std::random_device{}());

// CPU seconds of the loader's own thread (the adapter's line thread is the fixture's).
static double cpu_of(pid_t pid)
{
    return thread_cpu_seconds(pid, pid);
}

static std::string load()
{
    char t[32];
    snprintf(t, sizeof t, "load %.1f", load_average());
    return t;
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

// The floor of a thread that sleeps in poll and is woken rate times a second with nothing
// to do but read one byte, measured for s seconds: its share of one core.
static double bare_wakes(double rate, double s)
{
    int p[2];
    if (pipe2(p, O_NONBLOCK) != 0)
        return -1;
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done) {
            usleep((useconds_t)(1e6 / rate));
            char c = 1;
            if (write(p[1], &c, 1) != 1)
                break;
        }
    });
    timespec c0, c1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    for (double t0 = now_s(); now_s() - t0 < s;) {
        pollfd f = {p[0], POLLIN, 0};
        char c;
        if (poll(&f, 1, 100) == 1 && read(p[0], &c, 1) < 0)
            break;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    done = true;
    waker.join();
    close(p[0]);
    close(p[1]);
    return ((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9) / s;
}

// The loader's thread over 5 s of an idle session, then a bare thread woken as often as the
// chip answers a read for 5 s: what a wake-up itself costs on this machine.
static void idle_cpu(int baud)
{
    session(baud, [&](Run &r) {
        double c0 = cpu_of(r.pid), t0 = now_s();
        long w0 = thread_sleeps(r.pid, r.pid);
        sleep(5);
        double dt = now_s() - t0;
        double share = (cpu_of(r.pid) - c0) / dt, wakes = (thread_sleeps(r.pid, r.pid) - w0) / dt;
        printf("idle terminal mode at %d baud: %.3f %% of one core, %.0f wake-ups a second (goal "
               "<= 0.2 %%, woken by data only; the chip answers each read queued on it every 16 "
               "ms); a bare thread woken 62.5 times a second: %.3f %% [%s]\n",
               baud, share * 100, wakes, bare_wakes(62.5, 5) * 100, load().c_str());
    });
}

static void round_trip(int baud)
{
    session(baud, [&](Run &r) {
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
        printf("round trip of a typed byte at %d: median %.1f ms, worst %.1f ms (the chip's 16 ms "
               "latency timer alone gives about 8 ms median, 16 ms worst) [%s]\n",
               baud, ms[ms.size() / 2], ms.back(), load().c_str());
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
           "(%d trials of %.1f s each): %s [%s]\n",
           baud, trials, seconds, figures.c_str(), load().c_str());
    printf("  highest steady rate without loss in any trial: %.2f of the line (goal 1.00); longest "
           "stretch "
           "without a USB read: %.2f ms (the receive buffer lasts %.2f ms)\n",
           best, gap, 256 * 10 * 1e3 / baud);
    if (baud == 3000000)
        printf("  CPU while the board streams at the full rate: %.0f %% of one core (goal well "
               "under one core)\n",
               cpu * 100);
}

// Streams numbered lines at the full line rate until stop, in short stretches.
static void stream_until(Line &b, int baud, const std::atomic<bool> &stop)
{
    const std::string text = numbered_lines(10);
    while (!stop)
        stream_to(b, text, baud / 10.0);
}

static std::string median_worst(std::vector<double> ms)
{
    char t[64];
    std::sort(ms.begin(), ms.end());
    if (ms.empty())
        return "FAILED";
    snprintf(t, sizeof t, "median %.1f ms, worst %.1f ms", ms[ms.size() / 2], ms.back());
    return t;
}

// Keys typed at random moments, from the key to its arrival at the board, while the board
// streams at the full line rate; the peer: the same keys with the board silent, in the same
// session. The terminal takes the stream at once.
static void key_trip(int baud)
{
    std::vector<double> ms[2]; // silent, streaming
    session(baud, [&](Run &r) {
        PtyReader reader(r.pty);
        for (int streaming = 0; streaming < 2; streaming++) {
            std::atomic<bool> stop{false};
            std::thread board;
            if (streaming) {
                board = std::thread([&] { stream_until(r.b, baud, stop); });
                sleep_ms(200);
            }
            for (int i = 0; i < 30; i++) {
                random_moment();
                double t0 = now_s();
                r.pty.type("#"); // the board gets nothing else
                if (r.b.read(1, 2000) != bytes("#"))
                    break;
                ms[streaming].push_back((now_s() - t0) * 1e3);
            }
            stop = true;
            if (board.joinable())
                board.join();
        }
    });
    std::vector<double> a = ms[1], b = ms[0];
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    double ratio = a.empty() || b.empty() ? 0 : a[a.size() / 2] / b[b.size() / 2];
    printf("a key to the board at %d baud while the board streams: %s; with the board silent: "
           "%s; %.2f times the silent median (goal <= 50 ms) [%s]\n",
           baud, median_worst(ms[1]).c_str(), median_worst(ms[0]).c_str(), ratio, load().c_str());
}

// Bursts of 500 to 3000 bytes at random moments at baud, 60 of them to a terminal that reads
// at once: the bytes that did not arrive; the peer: the same loader at a real-time priority,
// which the machine's load cannot keep waiting.
static void bursts(int baud)
{
    long lost[2] = {-1, -1};
    bool refused = false;
    for (int rt = 0; rt < 2; rt++)
        session(baud, [&](Run &r) {
            if (rt) {
                sched_param sp{};
                sp.sched_priority = 10;
                refused = sched_setscheduler(r.pid, SCHED_FIFO, &sp) != 0;
            }
            PtyReader reader(r.pty);
            size_t sent = 0;
            for (int i = 0; i < 60; i++) {
                random_moment();
                Bytes burst = pattern(std::uniform_int_distribution<size_t>(500, 3000)(rng));
                sent += burst.size();
                r.b.write(burst);
            }
            lost[rt] = (long)sent - (long)reader.wait(sent, 1000).size();
        });
    printf("60 bursts at random moments at %d baud: %ld bytes lost; at a real-time "
           "priority%s: %ld (goal 0) [%s]\n",
           baud, lost[0], refused ? " (NOT PERMITTED)" : "", lost[1], load().c_str());
}

// size bytes of text lines with LF ends, as a terminal keeps them.
static std::string paste_text(size_t size)
{
    std::string text = numbered_lines(size / 70 + 1);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    text.resize(size);
    return text;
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
            std::string text = paste_text(size);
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
           "(goal: any size); %.1f KiB/s at that size [%s]\n",
           baud, whole, whole == 131072 ? "" : " (the next was not whole)", rate / 1024,
           load().c_str());
}

// A paste of up to size bytes, typed for at most cap_s seconds, to a board that echoes: the
// rate at which the echo comes back as a share of the line rate, and whether all of it came.
static void paste_rate(int baud, size_t size, double cap_s)
{
    session(baud, [&](Run &r) {
        std::string text = paste_text(size);
        PtyReader reader(r.pty);
        EchoBoard echo(r.b);
        size_t typed = 0;
        double t0 = now_s();
        std::thread typing([&] {
            for (; typed < size && now_s() - t0 < cap_s; typed += 4096)
                r.pty.type(text.substr(typed, 4096));
            typed = std::min(typed, size);
        });
        typing.join();
        std::string got = reader.wait(typed, 3000);
        double took = now_s() - t0 - 3.0 * (got.size() < typed); // the idle wait is not moving
        echo.stop();
        bool whole = got == text.substr(0, typed);
        printf("paste of %zu bytes at %d baud to a board that echoes: %.2f of the line rate "
               "(%.0f KiB/s), the echo %s (goal 0.90, nothing lost) [%s]\n",
               typed, baud, got.size() / took / (baud / 10.0), got.size() / took / 1024,
               whole ? "whole" : "NOT whole", load().c_str());
    });
}

// The CPU the hogs and the loader's thread share: the last one this process may use.
static int hog_cpu()
{
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    int last = 0;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &s))
            last = c;
    return last;
}

static void pin(pid_t tid, int cpu)
{
    cpu_set_t s;
    CPU_ZERO(&s);
    CPU_SET(cpu, &s);
    sched_setaffinity(tid, sizeof s, &s);
}

// Lines of a 3 s flood at the full line rate that arrive whole, with hogs busy processes on the
// core of the loader's thread; with rt, that thread runs at a real-time priority (the peer).
static double flood_whole(int baud, int hogs, bool rt, bool *rt_refused)
{
    double share = 0;
    session(baud, [&](Run &r) {
        int cpu = hog_cpu();
        std::vector<pid_t> hog;
        for (int i = 0; i < hogs; i++) {
            pid_t p = fork();
            if (p == 0) {
                pin(0, cpu);
                for (volatile unsigned long x = 0;; x++) {
                }
            }
            hog.push_back(p);
        }
        pin(r.pid, cpu); // the loader's own thread; the adapter's line thread stays free
        if (rt) {
            sched_param sp{};
            sp.sched_priority = 10;
            *rt_refused = sched_setscheduler(r.pid, SCHED_FIFO, &sp) != 0;
        }
        sleep_ms(200);
        std::string text = numbered_lines(size_t(baud / 10.0 * 3 / 81));
        PtyReader reader(r.pty);
        stream_to(r.b, text, baud / 10.0, 0.1);
        std::string got = reader.wait(text.size(), 1000);
        for (pid_t p : hog) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::set<std::string> seen;
        std::istringstream in(got);
        for (std::string l; std::getline(in, l);)
            seen.insert(l);
        size_t whole = 0, lines = 0;
        std::istringstream want(text);
        for (std::string l; std::getline(want, l); lines++)
            whole += seen.count(l);
        share = lines ? double(whole) / lines : 0;
    });
    return share;
}

// The busy machine: three hogs on the loader's core, three trials each; the peer runs the same
// with the loader's thread at a real-time priority, which the hogs cannot delay.
static void busy(const std::vector<int> &rates)
{
    const int trials = 3, hogs = 3;
    // The fixture's own threads (the board, the terminal's reader) keep off the hogs' core.
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    int cpu = hog_cpu();
    if (CPU_COUNT(&s) > 1) {
        CPU_CLR(cpu, &s);
        sched_setaffinity(0, sizeof s, &s);
    }
    for (int baud : rates) {
        double worst[2] = {1, 1}, sum[2] = {0, 0};
        bool refused = false;
        for (int k = 0; k < trials; k++)
            for (int rt = 0; rt < 2; rt++) {
                double w = flood_whole(baud, hogs, rt, &refused);
                worst[rt] = std::min(worst[rt], w);
                sum[rt] += w;
            }
        printf("flood of 3 s at %d baud, %d CPU hogs on the loader's core: lines whole %.4f "
               "(worst %.4f of %d trials); the same at a real-time priority%s: %.4f (worst "
               "%.4f) (goal 1.0000) [%s]\n",
               baud, hogs, sum[0] / trials, worst[0], trials, refused ? " (NOT PERMITTED)" : "",
               sum[1] / trials, worst[1], load().c_str());
    }
}

// Runs every figure, or those named: idle, trip, keys, bursts, loss, paste, busy (loss and
// busy take the rates given after them).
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
    std::vector<int> loss_rates = rates, busy_rates = rates;
    if (rates.empty()) {
        loss_rates = {115200, 460800, 921600, 1500000, 3000000};
#ifdef LOADER_LIBFTDI1
        loss_rates.insert(loss_rates.begin() + 4, 2000000); // libftdi 0.20 refuses it
#endif
        busy_rates = {921600, 1500000, 3000000};
    }
    if (wanted("idle")) {
        idle_cpu(115200);
        idle_cpu(3000000);
    }
    if (wanted("trip")) {
        round_trip(115200);
        round_trip(921600);
    }
    if (wanted("keys"))
        for (int baud : {57600, 115200, 460800, 921600})
            key_trip(baud);
    if (wanted("bursts"))
        bursts(3000000);
    if (wanted("paste")) {
        paste(921600);
        for (int baud : {921600, 3000000})
            paste_rate(baud, 1 << 20, 30);
    }
    if (wanted("loss"))
        for (int baud : loss_rates)
            loss(baud);
    if (wanted("busy"))
        busy(busy_rates);
}
