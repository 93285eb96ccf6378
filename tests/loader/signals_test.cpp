// SIGINT, SIGTERM and SIGHUP at moments spread over a whole run: the shutdown path keeps the
// text printed so far, adds its own, and ends promptly with the status of the stage it
// interrupted.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <future>
#include <thread>

#include "harness.h"

namespace {

const std::string L = LOADER_BIN;

struct Outcome {
    int delay_ms, sig;
    Result r;
    double after_signal; // seconds from the signal to the end of the process
};

Outcome interrupted_run(int delay_ms, int sig)
{
    Scratch s;
    Board b(s.line());
    BoardRun br;
    auto script = [&] {
        if (!(br.connected = b.accept(10000)))
            return;
        br.frame = b.read(16, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the target thinks
        b.write(std::string("ACK\0", 4));
        br.image = b.read(2048, 10000);
    };
    std::thread t(script);
    Outcome o{delay_ms, sig, {}, 0};
    double sent = 0;
    Options opt;
    opt.during = [&](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        sent = now_seconds();
        kill(pid, sig);
    };
    double t0 = now_seconds();
    o.r = run_loader(s, {L, "libftdi", s.image("a.bin", 2048), "0", "0", "-b", "19200"}, opt);
    o.after_signal = t0 + o.r.seconds - sent;
    t.join();
    return o;
}

TEST(Signals, EndingSignalsAtManyMoments)
{
    // About 0.2 s to the answer, then 1.07 s of upload at 19200 baud.
    const std::string full = report(19200, "0x00", 2048, 0) + ack_dump + "done";
    std::vector<Outcome> outcomes;
    for (int batch = 0; batch <= 1500; batch += 200) { // a few runs at a time
        std::vector<std::future<Outcome>> runs;
        for (int ms = batch; ms < batch + 200 && ms <= 1500; ms += 25) {
            const int sigs[] = {SIGINT, SIGTERM, SIGHUP};
            runs.push_back(std::async(std::launch::async, interrupted_run, ms, sigs[ms / 25 % 3]));
        }
        for (auto &f : runs)
            outcomes.push_back(f.get());
    }
    int before = 0, waiting = 0, uploading = 0, after = 0;
    for (const Outcome &o : outcomes) {
        const Result &r = o.r;
        SCOPED_TRACE(std::string(strsignal(o.sig)) + " after " + std::to_string(o.delay_ms) +
                     " ms: " + r.out);
        EXPECT_EQ(r.err, "");
        EXPECT_LT(o.after_signal, 2.0) << "the run did not end promptly";
        if (r.termsig) { // before the handler was installed: the default action
            EXPECT_EQ(r.termsig, o.sig);
            EXPECT_EQ(full.compare(0, r.out.size(), r.out), 0);
            before++;
            continue;
        }
        ASSERT_GE(r.out.size(), 2u);
        ASSERT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
        std::string head = r.out.substr(0, r.out.size() - 2);
        ASSERT_EQ(full.compare(0, head.size(), head), 0) << "not a prefix of the whole run";
        if (head == full) {
            EXPECT_EQ(r.status, 0);
            after++;
        } else {
            EXPECT_EQ(r.status, 1);
            (head.find("uploading") != std::string::npos ? uploading : waiting)++;
        }
    }
    // The moments must really have been spread over the stages.
    EXPECT_GT(waiting, 0);
    EXPECT_GT(uploading, 5);
    EXPECT_GT(after + before, 0);
}

} // namespace
