// SIGINT, SIGTERM, SIGHUP and the alarm at moments spread over whole runs: the shutdown path
// keeps the text printed so far, adds its own, restores the terminal and ends promptly with
// the status of the stage it interrupted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "harness.h"

namespace {

const std::string L = LOADER_BIN;
const size_t image = 2048; // 1.07 s at 19200 baud

struct Plan {
    int delay_ms;   // when the signal is sent
    int sig;        // 0: none, the board stays silent and the alarm ends the run
    int answer_ms;  // how long the board thinks before it answers
    bool tty;       // with -t on a pty
};

struct Outcome {
    Plan plan;
    Result r;
    double after_signal = 0; // seconds from the signal to the end of the process
    bool restored = true;    // the pty's settings are as before the run
    std::string tty;
    bool leftover = false;   // a process of the run was still there after it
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
    std::thread board([&] {
        if (!b.accept(10000) || b.read(16, 10000).size() != 16)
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
    opt.during = [&](pid_t pid) {
        if (p.sig == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(p.delay_ms));
        sent = now_s();
        kill(pid, p.sig);
    };
    std::vector<std::string> args = {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", "19200"};
    if (p.tty)
        args.insert(args.end(), {"-t", pty.path});
    double t0 = now_s();
    o.r = run_loader(s, args, opt);
    if (sent)
        o.after_signal = t0 + o.r.seconds - sent;
    board.join();
    termios after;
    tcgetattr(pty.slave, &after);
    o.restored = same_settings(before, after);
    o.leftover = process_of(s.dir);
    return o;
}

std::vector<Outcome> run_all(const std::vector<Plan> &plans, size_t at_once)
{
    std::vector<Outcome> out;
    for (size_t i = 0; i < plans.size(); i += at_once) {
        std::vector<std::future<Outcome>> runs;
        for (size_t j = i; j < std::min(plans.size(), i + at_once); j++)
            runs.push_back(std::async(std::launch::async, run, plans[j]));
        for (auto &f : runs)
            out.push_back(f.get());
    }
    return out;
}

struct Stages {
    int killed = 0, waiting = 0, uploading = 0, uploaded = 0, terminal = 0, timeout = 0;
};

// Checks one run against the text of the uninterrupted run; counts the stage it ended in.
void check(const Outcome &o, Stages &st)
{
    const Result &r = o.r;
    const std::string whole = report(19200, "0x00", image, 0, o.tty) + ack_dump + "done" +
                              (o.tty.empty() ? "" : "\n\n[terminal mode] CTRL+D to quit\n\n");
    SCOPED_TRACE(std::string(o.plan.sig ? strsignal(o.plan.sig) : "alarm") + " after " +
                 std::to_string(o.plan.delay_ms) + " ms" + (o.tty.empty() ? "" : " with -t") +
                 ": " + r.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(o.restored) << "the terminal was left changed";
    EXPECT_FALSE(o.leftover) << "a process was left behind";
    if (o.plan.sig) {
        EXPECT_LT(o.after_signal, 1.0) << "the run did not end within a second of the signal";
    }
    if (r.termsig) { // before the handlers were installed: the default action
        EXPECT_EQ(r.termsig, o.plan.sig);
        EXPECT_EQ(whole.compare(0, r.out.size(), r.out), 0);
        st.killed++;
        return;
    }
    if (o.plan.sig == 0) {
        EXPECT_EQ(r.out, report(19200, "0x00", image, 0, o.tty) + "\ntimeout\n\n");
        EXPECT_EQ(r.status, 1);
        st.timeout++;
        return;
    }
    ASSERT_GE(r.out.size(), 2u);
    ASSERT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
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

// Hundreds of runs, each ended by a random signal at a random moment, some with a terminal
// and some left to the alarm.
TEST(Signals, Storm)
{
    std::mt19937 rng(20261222);
    std::vector<Plan> plans;
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, 0};
    for (int i = 0; i < 240; i++) {
        int sig = sigs[rng() % 4];
        if (sig == 0 && rng() % 3) // fewer alarms: each takes 3 s
            sig = SIGINT;
        plans.push_back({int(rng() % 1700), sig, int(rng() % 300), rng() % 2 == 0});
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

} // namespace
