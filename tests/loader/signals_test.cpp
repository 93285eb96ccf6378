// SIGINT, SIGTERM, SIGHUP and the alarm at moments spread over whole runs: the shutdown path
// keeps the text printed so far, adds its own, restores the terminal and ends within 0.5 s
// with the status of the stage it interrupted; also when a transfer or the output waits for
// good, and at once on a second signal. Then the signals that must not end the run that way:
// ignored ones, SIGPIPE from a closed output, and the other fatal signals.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include "harness.h"
#include "texts.h"

namespace
{

const std::string L = LOADER_BIN;
const size_t image = 2048; // 1.07 s at 19200 baud

struct Plan {
    int delay_ms;  // when the signal is sent
    int sig;       // 0: none, the board stays silent and the alarm ends the run
    int answer_ms; // how long the board thinks before it answers
    bool tty;      // with -t on a pty
    int sig2 = 0;  // a second signal, gap_ms after the first
    int gap_ms = 0;
    bool stopped = false; // the standard error is a terminal whose output CTRL+S stopped
};

struct Outcome {
    Plan plan;
    Result r;
    double after_signal = 0; // seconds from the signal to the end of the process
    bool restored = true;    // the pty's settings are as before the run
    std::string tty;
    bool leftover = false; // a process of the run was still there after it
};

// Any process whose command line names the scratch folder. Processes may end meanwhile.
bool process_of(const std::string &dir)
{
    DIR *d = opendir("/proc");
    bool found = false;
    while (dirent *e = d ? readdir(d) : nullptr) {
        int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n > 0 && std::string(buf, (size_t)n).find(dir) != std::string::npos)
            found = true;
    }
    if (d)
        closedir(d);
    return found;
}

Outcome run(const Plan &p)
{
    Scratch s;
    Line b = Line::listen(s.line());
    Pty pty;
    termios before;
    tcgetattr(pty.slave, &before);
    std::atomic<bool> over{false};
    std::thread board([&] {
        if (!accept_unless(b, over, 10000) || b.read(16, 10000).size() != 16)
            return;
        if (p.sig == 0)
            return (void)b.read(1, 10000); // silent
        std::this_thread::sleep_for(std::chrono::milliseconds(p.answer_ms));
        b.write(std::string("ACK\0", 4));
        b.read(image, 10000);
        b.write(std::string("console\r\n"));
        b.read(1 << 20, 10000);
    });
    Outcome o{p, {}, 0, true, p.tty ? pty.path : "", false};
    double sent = 0;
    Options opt;
    Pty err;
    if (p.stopped) {
        err.type("\x13"); // the progress line's first redraw waits for good
        opt.stderr_fd = err.slave;
    }
    opt.during = [&](pid_t pid) {
        if (p.sig == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(p.delay_ms));
        sent = now_s();
        kill(pid, p.sig);
        if (p.sig2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(p.gap_ms));
            kill(pid, p.sig2);
        }
    };
    std::vector<std::string> args = {L,    "libftdi", s.image("a.bin", image), "0", "0",
                                     "-b", "19200"};
    if (p.tty)
        args.insert(args.end(), {"-t", pty.path});
    double t0 = now_s();
    o.r = run_loader(s, args, opt);
    over = true;
    if (sent)
        o.after_signal = t0 + o.r.seconds - sent;
    board.join();
    termios after;
    tcgetattr(pty.slave, &after);
    o.restored = same_settings(before, after);
    o.leftover = process_of(s.dir);
    return o;
}

// Runs the plans, at_once of them at a time: the next starts as soon as one ends. The
// outcomes are in the plans' order.
std::vector<Outcome> run_all(const std::vector<Plan> &plans, size_t at_once)
{
    std::vector<Outcome> out(plans.size());
    std::atomic<size_t> next{0};
    std::mutex m;
    std::exception_ptr failed; // a fixture's failure, such as no pty, ends the test
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(at_once, plans.size()); w++)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < plans.size();) {
                try {
                    out[i] = run(plans[i]);
                } catch (...) {
                    std::lock_guard<std::mutex> g(m);
                    failed = std::current_exception();
                }
            }
        });
    for (auto &t : workers)
        t.join();
    if (failed)
        std::rethrow_exception(failed);
    return out;
}

struct Stages {
    int killed = 0, waiting = 0, uploading = 0, uploaded = 0, terminal = 0, timeout = 0;
};

// Checks one run against the text of the uninterrupted run; counts the stage it ended in.
void check(const Outcome &o, Stages &st)
{
    const Result &r = o.r;
    const std::string whole = report(19200, "0x00", image, 0, o.tty) + ack_dump + upload_done +
                              (o.tty.empty() ? "" : terminal_mode);
    SCOPED_TRACE(std::string(o.plan.sig ? strsignal(o.plan.sig) : "alarm") + " after " +
                 std::to_string(o.plan.delay_ms) + " ms" +
                 (o.plan.sig2 ? " and " + std::string(strsignal(o.plan.sig2)) + " " +
                                    std::to_string(o.plan.gap_ms) + " ms later"
                              : "") +
                 (o.plan.stopped ? ", standard error stopped" : "") +
                 (o.tty.empty() ? "" : " with -t") + ": " + r.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(o.restored) << "the terminal was left changed";
    EXPECT_FALSE(o.leftover) << "a process was left behind";
    if (o.plan.sig) {
        EXPECT_LT(o.after_signal, 0.5) << "the run did not end within 0.5 s of the signal";
    }
    if (r.termsig) { // before the handlers were installed: the default action
        EXPECT_EQ(r.termsig, o.plan.sig);
        EXPECT_EQ(whole.compare(0, r.out.size(), r.out), 0);
        st.killed++;
        return;
    }
    if (o.plan.sig == 0) {
        EXPECT_EQ(r.out, report(19200, "0x00", image, 0, o.tty) + timeout_end);
        EXPECT_EQ(r.status, 1);
        st.timeout++;
        return;
    }
    ASSERT_GE(r.out.size(), 2u);
    ASSERT_EQ(r.out.substr(r.out.size() - end_line.size()), end_line);
    std::string head = r.out.substr(0, r.out.size() - 2);
    ASSERT_EQ(whole.compare(0, head.size(), head), 0) << "not a prefix of the whole run";
    bool done = head.find("uploading data... done") != std::string::npos;
    EXPECT_EQ(r.status, done ? 0 : 1);
    if (!done)
        (head.find("uploading") != std::string::npos ? st.uploading : st.waiting)++;
    else
        (head == whole && !o.tty.empty() ? st.terminal : st.uploaded)++;
}

TEST(Signals, EndingSignalsAtManyMoments)
{
    std::vector<Plan> plans;
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
    for (int ms = 0; ms <= 1500; ms += 25)
        plans.push_back({ms, sigs[ms / 25 % 3], 200, false});
    Stages st;
    for (const Outcome &o : run_all(plans, 8))
        check(o, st);
    // The moments must really have been spread over the stages.
    EXPECT_GT(st.waiting, 0);
    EXPECT_GT(st.uploading, 5);
    EXPECT_GT(st.uploaded, 0);
}

// Hundreds of runs, each ended by a random signal at a random moment, some with a terminal,
// some by two signals close together, some with the progress line's terminal stopped by
// CTRL+S, and some left to the alarm.
TEST(Signals, Storm)
{
    std::mt19937 rng(20261222);
    std::vector<Plan> plans;
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, 0};
    for (int i = 0; i < 240; i++) {
        int sig = sigs[rng() % 4];
        if (sig == 0 && rng() % 3) // fewer alarms: each takes 3 s
            sig = SIGINT;
        Plan p{int(rng() % 1700), sig, int(rng() % 300), rng() % 2 == 0};
        if (sig && rng() % 4 == 0) { // two signals close together
            p.sig2 = sigs[rng() % 3];
            p.gap_ms = int(rng() % 30);
        }
        p.stopped = rng() % 6 == 0;
        plans.push_back(p);
    }
    Stages st;
    for (const Outcome &o : run_all(plans, 12))
        check(o, st);
    EXPECT_GT(st.timeout, 0);
    EXPECT_GT(st.waiting, 0);
    EXPECT_GT(st.uploading, 0);
    EXPECT_GT(st.terminal, 0);
    printf("stages: killed %d, waiting %d, uploading %d, uploaded %d, terminal %d, timeout %d\n",
           st.killed, st.waiting, st.uploading, st.uploaded, st.terminal, st.timeout);
}

// ---- Ends that nothing may hold up -------------------------------------------------------

const Bytes ack = bytes(std::string("ACK\0", 4));

// Sends the signals of a case (ms after the previous one) and waits for the end; the process
// is killed when it does not end within 3 s, so that a hang fails rather than stalls.
struct Timed {
    double after_first = -1, after_last = -1; // seconds from the first and last signal to the end
    void send(pid_t pid, const std::vector<std::pair<int, int>> &sigs)
    {
        double first = 0, last = 0;
        for (auto [sig, ms] : sigs) {
            sleep_ms(ms);
            last = now_s();
            if (!first)
                first = last;
            kill(pid, sig);
        }
        if (!ends_within(pid, 3000)) {
            kill(pid, SIGKILL);
            return;
        }
        after_first = now_s() - first;
        after_last = now_s() - last;
    }
};

// The adapter takes no more data: each write transfer waits for the library's 5 s limit.
TEST(Shutdown, StalledTransfer)
{
    const size_t image = 4096;
    struct Case {
        const char *name;
        long stall_after;                      // bytes the adapter takes
        bool tty;                              // in the terminal mode, a paste waits
        std::vector<std::pair<int, int>> sigs; // signal, ms after the stall began
        int status;
        std::string tail; // after the report
    } cases[] = {
        {"the request", 0, false, {{SIGINT, 300}}, 1, end_line},
        {"the upload", 16 + 1000, false, {{SIGTERM, 300}}, 1, ack_dump + end_line},
        {"a paste in the terminal mode",
         16 + image,
         true,
         {{SIGHUP, 300}},
         0,
         ack_dump + upload_done + terminal_mode + end_line},
        {"two signals in the upload",
         16 + 1000,
         false,
         {{SIGINT, 300}, {SIGTERM, 50}},
         1,
         ack_dump + end_line},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        Line b = Line::listen(s.line());
        Pty pty;
        termios before;
        tcgetattr(pty.slave, &before);
        Timed t;
        Options o;
        o.env = {"VFTDI_STALL_AFTER_BYTES=" + std::to_string(c.stall_after)};
        o.during = [&](pid_t pid) {
            ASSERT_TRUE(b.accept(10000));
            if (c.stall_after) {
                ASSERT_EQ(b.read(16, 5000).size(), 16u);
                b.write(ack);
                b.read(c.stall_after - 16, 5000);
            }
            if (c.tty) {
                wait_raw(pty.slave, nullptr, 2500);
                pty.type("abc"); // "a" waits in its transfer; "bc" is never read
            }
            t.send(pid, c.sigs);
        };
        std::vector<std::string> args = {L,    "libftdi", s.image("a.bin", image), "0", "0",
                                         "-b", "115200"};
        if (c.tty)
            args.insert(args.end(), {"-t", pty.path});
        Result r = run_loader(s, args, o);
        printf("%s: ended %.0f ms after the first signal, %.0f ms after the last\n", c.name,
               t.after_first * 1000, t.after_last * 1000);
        EXPECT_GE(t.after_first, 0) << "the run did not end";
        EXPECT_LT(t.after_first, 0.5);
        if (c.sigs.size() > 1) { // long before the first signal's bound
            EXPECT_LT(t.after_last, 0.15);
        }
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, report(115200, "0x00", image, 0, c.tty ? pty.path : "") + c.tail);
        termios after;
        tcgetattr(pty.slave, &after);
        EXPECT_TRUE(same_settings(before, after));
        EXPECT_FALSE(process_of(s.dir));
        if (c.tty) {
            termios raw = after; // what the shell would read next
            raw.c_lflag &= ~ICANON;
            raw.c_cc[VMIN] = raw.c_cc[VTIME] = 0;
            tcsetattr(pty.slave, TCSANOW, &raw);
            char left[16];
            EXPECT_EQ(read(pty.slave, left, sizeof left), 0)
                << "typed bytes were left to the shell";
        }
    }
}

// Output that takes nothing: the run still ends in time, with what the output could take.
TEST(Shutdown, StoppedOutput)
{
    const size_t image = 2048; // 1.07 s at 19200 baud
    const std::vector<std::pair<int, int>> one = {{SIGINT, 200}},
                                           two = {{SIGINT, 200}, {SIGTERM, 50}};
    for (const auto &sigs : {one, two}) {
        SCOPED_TRACE(std::string("the progress line on a terminal stopped by CTRL+S, ") +
                     (sigs.size() > 1 ? "two signals" : "one signal"));
        Scratch s;
        Line b = Line::listen(s.line());
        Pty err;
        err.type("\x13");
        Timed t;
        Options o;
        o.stderr_fd = err.slave;
        o.during = [&](pid_t pid) {
            ASSERT_TRUE(b.accept(10000));
            ASSERT_EQ(b.read(16, 5000).size(), 16u);
            b.write(ack);
            b.read(100, 5000); // the first redraw, after the first piece, waits for good
            t.send(pid, sigs);
        };
        Result r =
            run_loader(s, {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", "19200"}, o);
        EXPECT_GE(t.after_first, 0) << "the run did not end";
        EXPECT_LT(t.after_first, 0.5);
        if (sigs.size() > 1) {
            EXPECT_LT(t.after_last, 0.15);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, report(19200, "0x00", image, 0) + ack_dump + end_line);
        EXPECT_FALSE(process_of(s.dir));
    }
    {
        SCOPED_TRACE("the report into a full pipe");
        Scratch s;
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
        std::string fill(4096 - banner.size(), 'x'); // room for the banner alone
        ASSERT_EQ(write(p[1], fill.data(), fill.size()), (ssize_t)fill.size());
        fcntl(p[1], F_SETFL, 0);
        Timed t;
        Options o;
        o.stdout_fd = p[1];
        o.during = [&](pid_t pid) {
            close(p[1]);
            t.send(pid, {{SIGTERM, 400}});
        };
        Result r = run_loader(s, {L, "libftdi", s.image("a.bin", image), "0", "0"}, o);
        EXPECT_GE(t.after_first, 0) << "the run did not end";
        EXPECT_LT(t.after_first, 0.5);
        EXPECT_EQ(r.status, 1);
        std::string got(8192, 0);
        ssize_t n = read(p[0], got.data(), got.size());
        close(p[0]);
        EXPECT_EQ(got.substr(0, std::max<ssize_t>(n, 0)), fill + banner);
        EXPECT_FALSE(process_of(s.dir));
    }
}

// An end that no signal began, into an output that takes nothing (a full pipe whose reader
// stopped, the -t terminal that is also the standard output and that nobody reads): it keeps
// its bound all the same, ending the run within 0.5 s with the terminal restored and the
// run's status. What the output took stays as it was.
TEST(Shutdown, EndsWithoutASignalKeepTheirBound)
{
    enum How { ctrl_d, done, refused, failed, timeout };
    const struct {
        const char *name;
        How how;
        bool tty_out; // the standard output is the -t terminal; else a pipe
        int status;
    } cases[] = {
        {"CTRL+D, the output a full pipe", ctrl_d, false, 0},
        {"CTRL+D, the output the -t terminal, unread", ctrl_d, true, 0},
        {"the upload done", done, false, 0},
        {"a refused answer", refused, false, 1},
        {"a failed write", failed, false, 1},
        {"the answer's timeout", timeout, false, 1},
    };
    const std::string invalid = refused_end.substr(0, refused_end.size() - end_line.size());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int baud = c.tty_out ? 921600 : 115200; // fast enough to fill the terminal
        const size_t size = c.how == failed ? 4096 : 64;
        Scratch s;
        Line b = Line::listen(s.line());
        Pty pty;
        termios before;
        tcgetattr(pty.slave, &before);
        std::string head = report(baud, "0x00", size, 0, c.how == ctrl_d ? pty.path : "");
        head += c.how == ctrl_d    ? ack_dump + upload_done + terminal_mode
                : c.how == done    ? ack_dump + upload_done
                : c.how == refused ? answer_line((const uint8_t *)"NAK") + invalid
                : c.how == failed  ? ack_dump + upload_failed(lib.write_timeout)
                                   : "";
        // A pipe that holds the run's text up to the end's own, and not a byte more.
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096);
        std::string fill(c.tty_out ? 0 : 4096 - head.size(), 'x');
        ASSERT_EQ(write(p[1], fill.data(), fill.size()), (ssize_t)fill.size());
        fcntl(p[1], F_SETFL, 0);

        std::atomic<double> frame_at{0};
        double began = 0, after = -1;
        std::thread board([&] {
            if (!b.accept(10000) || b.read(16, 10000).size() != 16)
                return;
            frame_at = now_s();
            if (c.how != timeout)
                b.write(c.how == refused ? std::string("NAK\0", 4) : std::string("ACK\0", 4));
            b.read(size, 8000);
            if (c.tty_out)
                b.write(Bytes(256 * 1024, 'o')); // more than the terminal and the loader hold
            b.read(1 << 20, 10000);
        });
        Options o;
        o.stdout_fd = c.tty_out ? pty.slave : p[1];
        if (c.how == failed)
            o.env = {"VFTDI_STALL_AFTER_BYTES=" + std::to_string(16 + 1000)};
        o.during = [&](pid_t pid) {
            if (c.how == ctrl_d) {
                ASSERT_TRUE(wait_raw(pty.slave, nullptr, 5000));
                sleep_ms(c.tty_out ? 3500 : 100);
                pty.type("\x04");
                began = now_s();
            } else if (c.how == timeout) {
                for (double end = now_s() + 10; !frame_at && now_s() < end;)
                    sleep_ms(2);
                began = frame_at + 3; // the alarm
            } else {
                int n = 0;
                for (double end = now_s() + 10; n < 4096 && now_s() < end; sleep_ms(1))
                    ioctl(p[0], FIONREAD, &n);
                began = now_s();
            }
            if (ends_within(pid, 3000 + (c.how == timeout ? 3000 : 0)))
                after = now_s() - began;
            else
                kill(pid, SIGKILL);
        };
        std::vector<std::string> args = {L,   "libftdi", s.image("a.bin", size), "0",
                                         "0", "-b",      std::to_string(baud)};
        if (c.how == ctrl_d)
            args.insert(args.end(), {"-t", pty.path});
        Result r = run_loader(s, args, o);
        close(p[1]);
        board.join();
        printf("%s: ended %.0f ms after the end began\n", c.name, after * 1000);
        EXPECT_GE(after, 0) << "the run did not end";
        EXPECT_LT(after, 0.5);
        EXPECT_EQ(r.status, c.status);
        if (!c.tty_out) {
            std::string got(8192, 0);
            fcntl(p[0], F_SETFL, O_NONBLOCK);
            ssize_t n = read(p[0], got.data(), got.size());
            EXPECT_EQ(got.substr(0, std::max<ssize_t>(n, 0)), fill + head);
        }
        close(p[0]);
        termios now;
        tcgetattr(pty.slave, &now);
        EXPECT_TRUE(same_settings(before, now)) << "the terminal was left raw";
        EXPECT_FALSE(process_of(s.dir));
    }
}

// nohup, and a background job of a shell without job control: a signal ignored at the start
// stays ignored, and the run goes on to its normal end.
TEST(Shutdown, IgnoredSignalsStayIgnored)
{
    const size_t image = 2048;
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread board(receiver(b, br, ack, image));
        Options o;
        o.ignored = {sig};
        o.during = [&](pid_t pid) {
            sleep_ms(500); // in the upload
            kill(pid, sig);
        };
        Result r =
            run_loader(s, {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", "19200"}, o);
        board.join();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, report(19200, "0x00", image, 0) + ack_dump + upload_done + end_line);
        EXPECT_EQ(br.image, pattern(image));
    }
}

// The reader of the standard output has gone (loader ... | true): the status is the run's.
TEST(Shutdown, SigpipeDoesNotDecideTheStatus)
{
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "a complete upload" : "a timeout");
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread board(receiver(b, br, answer ? ack : Bytes{}, answer ? 64 : 0));
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[0]);
        Options o;
        o.stdout_fd = p[1];
        Result r = run_loader(s, {L, "libftdi", s.image("a.bin", 64), "0", "0"}, o);
        close(p[1]);
        board.join();
        EXPECT_EQ(r.termsig, 0);
        EXPECT_EQ(r.status, answer ? 0 : 1);
        if (answer) {
            EXPECT_EQ(br.image, pattern(64));
        }
    }
}

// Signals whose default action ends the process, in the terminal mode: the terminal's
// settings come back, the text so far is kept, and the status still names the signal.
TEST(Shutdown, FatalSignalsRestoreTheTerminal)
{
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none); // SIGQUIT and SIGABRT would dump a core
    const size_t image = 16;
    for (int sig : {SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        Scratch s;
        Line b = Line::listen(s.line());
        Pty pty;
        termios before;
        tcgetattr(pty.slave, &before);
        Timed t;
        Options o;
        o.during = [&](pid_t pid) {
            ASSERT_TRUE(b.accept(10000));
            ASSERT_EQ(b.read(16, 5000).size(), 16u);
            b.write(ack);
            ASSERT_EQ(b.read(image, 5000).size(), image);
            wait_raw(pty.slave, nullptr, 2500);
            t.send(pid, {{sig, 100}});
        };
        Result r = run_loader(
            s, {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", "115200", "-t", pty.path},
            o);
        EXPECT_GE(t.after_first, 0) << "the run did not end";
        EXPECT_LT(t.after_first, 0.5);
        EXPECT_EQ(r.termsig, sig);
        EXPECT_EQ(r.out, report(115200, "0x00", image, 0, pty.path) + ack_dump + upload_done +
                             terminal_mode);
        termios after;
        tcgetattr(pty.slave, &after);
        EXPECT_TRUE(same_settings(before, after)) << "the terminal was left raw";
        EXPECT_FALSE(process_of(s.dir));
    }
}

} // namespace
