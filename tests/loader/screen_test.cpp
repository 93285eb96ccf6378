// What a person sees: the built loader in a real terminal emulator (a tmux pane), its
// standard output and error both on the pane, the pane's screen at the end compared with
// what a pipe shows of the same run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "harness.h"
#include "library.h"
#include "texts.h"

namespace
{

const std::string L = LOADER_BIN;
const size_t image = 65536; // 5.7 s at 115200 baud: many redraws of the progress line
const int baud = 115200;

enum class End { done, unplugged, stalled, timeout, refused, signal };

struct EndCase {
    const char *name;
    End end;
    std::vector<std::string> env; // for the virtual adapter
    int signal_ms = 0;            // SIGTERM this long after the image began to go out
};

const EndCase ends[] = {
    {"done", End::done, {}},
    {"unplugged", End::unplugged, {"VFTDI_UNPLUG_AFTER_BYTES=20000"}},
    {"stalled", End::stalled, {"VFTDI_STALL_AFTER_BYTES=30000"}},
    {"timeout", End::timeout, {}},
    {"refused", End::refused, {}},
    {"signal", End::signal, {}, 1500}, // well inside the upload, which takes 5.7 s
    // The transfer waits for good from 2.6 s: the last resort ends the run.
    {"signal while stalled", End::signal, {"VFTDI_STALL_AFTER_BYTES=30000"}, 3500},
};

struct Seen {
    std::string out;               // the pipe's standard output
    std::vector<std::string> rows; // the pane's screen
    int status = -1;
};

std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Plays the board of the case; notes when the image began to come.
std::function<void()> board_of(const EndCase &c, Line &b, std::atomic<bool> &uploading)
{
    return [&c, &b, &uploading] {
        if (!b.accept(10000) || b.read(16, 10000).size() != 16)
            return;
        if (c.end != End::timeout)
            b.write(c.end == End::refused ? std::string("NAK\0", 4) : std::string("ACK\0", 4));
        uploading = true;
        b.read(1 << 20, 10000); // until the loader closes the line
    };
}

// One run of the case: through pipes (cols 0), or in a pane of cols columns, where during
// acts once the image goes out.
Seen run_end(const EndCase &c, int cols, std::function<void(Tmux &)> during = {})
{
    Scratch s;
    Line b = Line::listen(s.line());
    std::atomic<bool> uploading{false};
    std::thread board(board_of(c, b, uploading));
    auto signal_end = [&](pid_t pid) {
        while (!uploading)
            sleep_ms(5);
        sleep_ms(c.signal_ms);
        kill(pid, SIGTERM);
    };
    std::vector<std::string> args = {L,      "libftdi", s.image("a.bin", image), "0x80000000",
                                     "0x43", "-b",      std::to_string(baud)};
    Seen seen;
    if (!cols) {
        Options o;
        o.env = c.env;
        if (c.end == End::signal)
            o.during = signal_end;
        Result r = run_loader(s, args, o);
        seen.out = r.out;
        seen.status = r.status;
    } else {
        std::string script = preload_words(VFTDI_LIB) + " VFTDI_SOCKET=" + shell_quoted(s.line());
        for (const auto &e : c.env)
            script += " " + e;
        for (const auto &a : args)
            script += " " + shell_quoted(a);
        // Each file is whole once it appears: the test reads it as soon as it is there.
        script += " &\necho $! >" + s.path("pid.tmp") + "\nmv " + s.path("pid.tmp") + " " +
                  s.path("pid") + "\nwait $!\necho $? >" + s.path("st.tmp") + "\nmv " +
                  s.path("st.tmp") + " " + s.path("status") + "\nexec sleep 600\n";
        s.file("run.sh", script);
        Tmux t(cols, 30);
        t.start("sh " + s.path("run.sh"));
        EXPECT_TRUE(appears(s.path("pid"), 10000));
        if (c.end == End::signal)
            signal_end(std::stoi(slurp(s.path("pid"))));
        if (during) {
            while (!uploading)
                sleep_ms(5);
            during(t);
        }
        EXPECT_TRUE(appears(s.path("status"), 30000)) << "the run did not end";
        seen.status = std::stoi("0" + slurp(s.path("status")));
        std::istringstream screen(t.capture());
        for (std::string l; std::getline(screen, l);)
            seen.rows.push_back(l.erase(l.find_last_not_of(' ') + 1));
        while (!seen.rows.empty() && seen.rows.back().empty())
            seen.rows.pop_back();
    }
    board.join();
    return seen;
}

// The end's own text, as texts.h has it, ends the pipe's output.
void expect_end_text(const EndCase &c, const Seen &pipe)
{
    std::string head = report(baud, "0x43", image, 0x80000000);
    switch (c.end) {
    case End::done:
        EXPECT_EQ(pipe.out, head + ack_dump + upload_done + end_line);
        break;
    case End::unplugged: {
        std::string start = head + ack_dump + "failed (";
        ASSERT_EQ(pipe.out.rfind(start, 0), 0u) << pipe.out;
        int n = std::stoi(pipe.out.substr(start.size()));
        EXPECT_TRUE(unplugged_write(lib, n, 4096)) << n;
        EXPECT_EQ(pipe.out, head + ack_dump + upload_failed(n) + end_line);
        break;
    }
    case End::stalled:
        EXPECT_EQ(pipe.out, head + ack_dump + upload_failed(lib.write_timeout) + end_line);
        break;
    case End::timeout:
        EXPECT_EQ(pipe.out, head + timeout_end);
        break;
    case End::refused:
        EXPECT_EQ(pipe.out, head + answer_line((const uint8_t *)"NAK") + refused_end);
        break;
    case End::signal:
        EXPECT_EQ(pipe.out, head + ack_dump + end_line);
        break;
    }
    EXPECT_EQ(pipe.status, c.end == End::done ? 0 : 1);
}

std::string joined(const std::vector<std::string> &rows)
{
    std::string s;
    for (const auto &r : rows)
        s += r + "\n";
    return s;
}

// Every end at 40 and 100 columns: the pane shows what the pipe shows, the end's text
// included, and nothing of the progress line is left.
TEST(Screen, EveryEndStandsAsInAPipe)
{
    struct Run {
        const EndCase *c;
        int cols;
        std::future<Seen> seen;
    };
    std::vector<Run> runs;
    for (const EndCase &c : ends)
        for (int cols : {0, 40, 100})
            runs.push_back({&c, cols, std::async(std::launch::async, [&c, cols] {
                                return run_end(c, cols);
                            })});
    std::map<std::string, Seen> pipes;
    for (Run &r : runs) {
        Seen seen = r.seen.get();
        SCOPED_TRACE(std::string(r.c->name) + " at " + std::to_string(r.cols) + " columns");
        if (!r.cols) {
            expect_end_text(*r.c, seen);
            pipes[r.c->name] = seen;
            continue;
        }
        const Seen &pipe = pipes[r.c->name];
        EXPECT_EQ(joined(seen.rows), joined(rows_of(pipe.out, r.cols)));
        EXPECT_EQ(seen.status, pipe.status);
    }
}

// The progress row, the one below "uploading data... ", as the pane shows it now.
std::string progress_row(Tmux &t)
{
    std::istringstream screen(t.capture());
    for (std::string l; std::getline(screen, l);)
        if (l.rfind("uploading data...", 0) == 0 && std::getline(screen, l))
            return l.erase(l.find_last_not_of(' ') + 1);
    return "";
}

// The width is asked again after a resize: at 40 columns the rate is left out, at 100 it
// shows; the end reads as in a pipe.
TEST(Screen, ProgressFollowsAResize)
{
    std::string narrow, wide;
    auto piped = std::async(std::launch::async, [] { return run_end(ends[0], 0); });
    Seen seen = run_end(ends[0], 40, [&](Tmux &t) {
        sleep_ms(1000);
        narrow = progress_row(t);
        t.resize(100, 30);
        sleep_ms(1000);
        wide = progress_row(t);
    });
    EXPECT_NE(narrow.find(" left"), std::string::npos) << narrow;
    EXPECT_EQ(narrow.find("KiB/s"), std::string::npos) << narrow;
    EXPECT_LT(narrow.size(), 40u);
    EXPECT_NE(wide.find("KiB/s"), std::string::npos) << wide;
    EXPECT_NE(wide.find(" of 65536 bytes"), std::string::npos) << wide;
    Seen pipe = piped.get();
    EXPECT_EQ(joined(seen.rows), joined(rows_of(pipe.out, 100)));
    EXPECT_EQ(seen.status, 0);
}

} // namespace
