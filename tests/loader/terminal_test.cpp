// The terminal mode on real pseudo-terminals, with the board on the virtual adapter; the
// cases that the guest on the real USB stack runs as well are the rows of rig_cases.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "harness.h"
#include "texts.h"

namespace
{

const std::string L = LOADER_BIN;
const size_t image = 16;

std::string expected(const std::string &tty, const std::string &middle = "", int baud = 115200)
{
    return report(baud, "0x00", image, 0, tty) + ack_dump + upload_done + terminal_mode + middle +
           end_line;
}

// Takes the frame, answers, and receives the image.
bool handshake(Line &b)
{
    if (!b.accept(10000) || b.read(16, 10000).size() != 16)
        return false;
    b.write(std::string("ACK\0", 4));
    return b.read(image, 10000).size() == image;
}

struct Session {
    Scratch s;
    Line b = Line::listen(s.line());
    Pty pty;
    Result r;
    Bytes at_board; // what the board received after the image
    int baud = 115200;

    // Runs the loader with -t on the pty; script acts once the mode has begun.
    void run(const std::function<void(pid_t)> &script, Options o = {})
    {
        o.during = [&](pid_t pid) {
            ASSERT_TRUE(handshake(b));
            ASSERT_TRUE(wait_raw(pty.slave));
            script(pid);
            at_board = b.read(1 << 20, 3000);
        };
        r = run_loader(s,
                       {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", std::to_string(baud),
                        "-t", pty.path},
                       o);
    }
};

TEST(Terminal, IdleReadsOfZeroDoNotEndTheMode)
{
    Session t;
    termios v;
    tcgetattr(t.pty.slave, &v);
    v.c_cc[VMIN] = 0;
    v.c_cc[VTIME] = 0;
    tcsetattr(t.pty.slave, TCSANOW, &v);
    t.run([&](pid_t) {
        usleep(300000);
        t.pty.type("z");
        usleep(100000);
        t.pty.type("\x04");
    });
    EXPECT_EQ(t.at_board, bytes("z"));
    EXPECT_EQ(t.r.out, expected(t.pty.path));
    EXPECT_EQ(t.r.status, 0);
}

TEST(Terminal, HangupEndsTheMode)
{
    Session t;
    t.run([&](pid_t) {
        t.pty.type("q");
        usleep(100000);
        close(t.pty.master);
        t.pty.master = -1;
    });
    EXPECT_EQ(t.at_board, bytes("q"));
    EXPECT_EQ(t.r.out, expected(t.pty.path));
    EXPECT_EQ(t.r.status, 0);
}

TEST(Terminal, DescriptorZeroIsRestored)
{
    Session t;
    termios before = unusual(t.pty.slave);
    Options o;
    o.close_stdin = true; // the open returns descriptor 0
    t.run([&](pid_t) { t.pty.type("\x04"); }, o);
    termios after;
    tcgetattr(t.pty.slave, &after);
    EXPECT_TRUE(same_settings(after, before));
    EXPECT_EQ(t.r.out, expected(t.pty.path));
    EXPECT_EQ(t.r.status, 0);
}

// Paths that open but are no terminal: the file is read to its end, then the mode ends.
TEST(Terminal, NotATerminal)
{
    const std::string msgs = "isatty error\ntcgetattr error\ntcgetattr error\n";
    Scratch s;
    std::string typed = s.file("typed.txt", "ls\x03");
    for (auto path : {typed, std::string("/dev/null")}) {
        Line b = Line::listen(s.line());
        Bytes rest;
        Options o;
        o.during = [&](pid_t) {
            ASSERT_TRUE(handshake(b));
            rest = b.read(1 << 20, 3000);
        };
        Result r = run_loader(
            s, {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", "115200", "-t", path}, o);
        EXPECT_EQ(r.out, expected(path, msgs));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(rest, path == typed ? bytes("ls\x03") : Bytes{});
    }
}

// ---- Nothing lost: fast boards, pastes, terminals that do not take the bytes at once ----

// The terminal shows the board's bytes unchanged, and CTRL+S / CTRL+Q hold and resume it.
void plain_output(int fd)
{
    termios v;
    tcgetattr(fd, &v);
    v.c_oflag &= ~OPOST;
    v.c_iflag |= IXON;
    tcsetattr(fd, TCSANOW, &v);
}

// "" when got is text exactly, else where it first differs, counted in lines of text.
std::string differs(const std::string &got, const std::string &text)
{
    if (got == text)
        return "";
    size_t i =
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), text.size()), text.begin())
            .first -
        got.begin();
    size_t lines = std::count(text.begin(), text.begin() + i, '\n');
    return "got " + std::to_string(got.size()) + " of " + std::to_string(text.size()) +
           " bytes; they differ from byte " + std::to_string(i) + " (line " +
           std::to_string(lines + 1) + ")";
}

// Bytes a second on a line at baud, 8N1.
double line_rate(int baud)
{
    return baud / 10.0;
}

// Bytes the adapter's receive FIFO dropped, as its log counts them.
long dropped_by_adapter(const std::string &log)
{
    static const std::regex drop(R"(rx: (\d+) bytes dropped)");
    long n = 0;
    for (std::sregex_iterator i(log.begin(), log.end(), drop), e; i != e; ++i)
        n += std::stol((*i)[1]);
    return n;
}

// got is text with some bytes left out, the rest in order and none twice.
bool in_order_within(const std::string &got, const std::string &text)
{
    size_t j = 0;
    for (char c : got) {
        while (j < text.size() && text[j] != c)
            j++;
        if (j++ == text.size())
            return false;
    }
    return true;
}

// Up to this rate the loader reads the link soon enough even on a busy machine: libftdi 1.x
// keeps reads queued; libftdi 0.20 reads one at a time, and above 921600 baud a busy machine
// may wake it later than the adapter's buffer lasts (the benchmark counts that loss).
#ifdef LOADER_LIBFTDI1
const int WHOLE_UP_TO = 3000000;
#else
const int WHOLE_UP_TO = 921600;
#endif

// libftdi 0.20 reads one transfer at a time, and on a busy machine only a real-time priority
// wakes the loader in time between two: gives the loader one, as a user would with chrt. True
// when the loader runs as soon as a transfer ends (libftdi 1.x keeps reads queued); without
// the permission, false, and only the loader's own losses count.
bool prompt_reads(pid_t pid)
{
#ifdef LOADER_LIBFTDI1
    (void)pid;
    return true;
#else
    sched_param sp{};
    sp.sched_priority = 10;
    bool all = true;
    // The virtual adapter's thread too: it stands for the chip, which no host load delays.
    std::error_code e;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", e))
        all = sched_setscheduler(std::stoi(task.path().filename()), SCHED_FIFO, &sp) == 0 && all;
    return all;
#endif
}

// The board streams numbered lines for 3 s with the line always busy; the terminal reads at
// once. Every line arrives, in order, none twice; at the fastest rate, every byte that the
// adapter passed on arrives: the loader drops none.
class FullRate : public testing::TestWithParam<int>
{
};

TEST_P(FullRate, EveryLineArrives)
{
    Session t;
    t.baud = GetParam();
    plain_output(t.pty.slave);
    std::string text = numbered_lines(size_t(line_rate(t.baud) * 3 / 81)), got;
    PtyReader reader(t.pty);
    t.run([&](pid_t) {
        stream_to(t.b, text, line_rate(t.baud), 0.1);
        got = reader.wait(text.size(), 2000);
        t.pty.type("\x04");
    });
    std::string log = t.s.read_log();
    long dropped = dropped_by_adapter(log);
    std::ostringstream gap;
    gap << "the longest stretch without a USB read: " << largest_read_gap(log)
        << " ms; the receive buffer lasts " << 256 * 1e3 / line_rate(t.baud) << " ms";
    if (t.baud <= WHOLE_UP_TO) {
        EXPECT_EQ(differs(got, text), "") << gap.str();
        EXPECT_EQ(dropped, 0) << "the adapter dropped bytes";
    } else {
        EXPECT_TRUE(in_order_within(got, text)) << differs(got, text);
        EXPECT_EQ((long)(text.size() - got.size()), dropped) << "lost beyond the adapter's drops";
        if (dropped)
            printf("the adapter dropped %ld of %zu bytes; %s\n", dropped, text.size(),
                   gap.str().c_str());
    }
    EXPECT_EQ(t.r.out, expected(t.pty.path, "", t.baud));
    EXPECT_EQ(t.r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Baud, FullRate, testing::Values(115200, 921600, 3000000));

// Bursts at random moments at 3000000 baud (the adapter's buffer lasts 0.85 ms): whatever the
// loop was doing when one began, every byte arrives, in order (see prompt_reads).
TEST(FullRate, BurstsAtRandomMoments)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Session t;
    t.baud = 3000000;
    plain_output(t.pty.slave);
    std::string text, got;
    bool prompt = true; // the loader runs as soon as a transfer ends
    PtyReader reader(t.pty);
    t.run([&](pid_t pid) {
        prompt = prompt_reads(pid);
        for (int i = 0; i < 60; i++) {
            sleep_ms(std::uniform_int_distribution<int>(0, 40)(rng)); // any phase of an idle read
            Bytes burst =
                pattern(std::uniform_int_distribution<size_t>(500, 3000)(rng), (uint8_t)i);
            text.append(burst.begin(), burst.end());
            t.b.write(burst);
        }
        got = reader.wait(text.size(), 2000);
        t.pty.type("\x04");
    });
    long dropped = dropped_by_adapter(t.s.read_log());
    if (prompt) {
        EXPECT_EQ(dropped, 0) << "the adapter dropped bytes; the longest stretch without a USB "
                                 "read: "
                              << largest_read_gap(t.s.read_log()) << " ms";
        EXPECT_EQ(differs(got, text), "");
    } else {
        EXPECT_TRUE(in_order_within(got, text)) << differs(got, text);
        EXPECT_EQ((long)(text.size() - got.size()), dropped) << "lost beyond the adapter's drops";
    }
    EXPECT_EQ(t.r.out, expected(t.pty.path, "", t.baud));
    EXPECT_EQ(t.r.status, 0);
}

// 64 KiB pasted into the terminal, to a board that echoes: the whole text comes back, in order
// (see prompt_reads: at 921600 baud the adapter's buffer lasts 2.8 ms).
class Paste : public testing::TestWithParam<int>
{
};

TEST_P(Paste, EchoComesBackWhole)
{
    Session t;
    t.baud = GetParam();
    plain_output(t.pty.slave);
    std::string text = numbered_lines(820), got; // LF line ends: the terminal keeps them
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    text.resize(65536);
    bool prompt = true;
    PtyReader reader(t.pty);
    t.run([&](pid_t pid) {
        prompt = prompt_reads(pid);
        EchoBoard echo(t.b);
        std::thread paste([&] { t.pty.type(text); });
        got = reader.wait(text.size(), 5000);
        paste.join();
        echo.stop();
        t.pty.type("\x04");
    });
    long dropped = dropped_by_adapter(t.s.read_log());
    if (prompt) {
        EXPECT_EQ(differs(got, text), "");
        EXPECT_EQ(dropped, 0) << "the adapter dropped bytes";
    } else {
        EXPECT_TRUE(in_order_within(got, text)) << differs(got, text);
        EXPECT_EQ((long)(text.size() - got.size()), dropped) << "lost beyond the adapter's drops";
    }
    EXPECT_EQ(t.r.out, expected(t.pty.path, "", t.baud));
    EXPECT_EQ(t.r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Baud, Paste, testing::Values(115200, 921600));

// In the middle of a 3 s stream the terminal takes nothing for 1 s, or until after the
// stream: its reader stops, or the user types CTRL+S and later CTRL+Q. The board's output
// waits in the loader: nothing lost.
struct Hold {
    const char *name;
    int baud;
    bool ctrl_s;        // else the reader stops
    int held_ms = 1000; // past the stream's end: what waits goes out with the board quiet
};

class Held : public testing::TestWithParam<Hold>
{
};

TEST_P(Held, NothingLost)
{
    const Hold h = GetParam();
    Session t;
    t.baud = h.baud;
    plain_output(t.pty.slave);
    std::string text = numbered_lines(size_t(line_rate(t.baud) * 3 / 81)), got;
    PtyReader reader(t.pty);
    t.run([&](pid_t) {
        std::thread board([&] { stream_to(t.b, text, line_rate(t.baud), 0.1); });
        sleep_ms(1000);
        h.ctrl_s ? t.pty.type("\x13") : reader.pause(true);
        sleep_ms(h.held_ms);
        if (h.ctrl_s)
            t.pty.type("\x11");
        reader.pause(false); // the idle time counts from here
        board.join();
        got = reader.wait(text.size(), 2000);
        t.pty.type("\x04");
    });
    EXPECT_EQ(differs(got, text), "");
    EXPECT_EQ(t.at_board, Bytes{}) << "CTRL+S and CTRL+Q are the terminal's own";
    EXPECT_EQ(t.r.out, expected(t.pty.path, "", t.baud));
    EXPECT_EQ(t.r.status, 0);
}

// At 115200 a second of output fits in the pty's own buffer when only the reader stops
// (about 13 KiB); at 460800 it does not.
INSTANTIATE_TEST_SUITE_P(Terminal, Held,
                         testing::Values(Hold{"ReaderStops115200", 115200, false},
                                         Hold{"CtrlS115200", 115200, true},
                                         Hold{"ReaderStops460800", 460800, false},
                                         Hold{"CtrlS460800", 460800, true},
                                         Hold{"CtrlSPastTheStream115200", 115200, true, 2500}),
                         [](const testing::TestParamInfo<Hold> &i) { return i.param.name; });

// The run ends while the board's output waits in the loader (the user typed CTRL+S): at once,
// with the terminal restored. When the terminal takes bytes again within the shutdown's bound,
// what waited reaches it, in order; when it stays stopped, the run ends all the same.
struct End {
    const char *name;
    enum { CTRL_D, SIGTERM_, HANGUP } how;
    bool resumes; // CTRL+Q right after the end
};

class EndWhileOutputWaits : public testing::TestWithParam<End>
{
};

TEST_P(EndWhileOutputWaits, EndsPromptly)
{
    const End e = GetParam();
    Session t;
    plain_output(t.pty.slave);
    termios before;
    tcgetattr(t.pty.slave, &before);
    std::string text = numbered_lines(size_t(line_rate(t.baud) * 4 / 81)), got;
    PtyReader reader(t.pty);
    double ended = 0;
    t.run([&](pid_t pid) {
        std::thread board([&] { stream_to(t.b, text, line_rate(t.baud), 0.1); });
        sleep_ms(500);
        t.pty.type("\x13");
        sleep_ms(1500); // about 17 KiB now wait in the loader
        double t0 = now_s();
        if (e.how == End::CTRL_D)
            t.pty.type("\x04");
        else if (e.how == End::SIGTERM_)
            kill(pid, SIGTERM);
        else
            close(std::exchange(t.pty.master, -1));
        if (e.resumes) {
            sleep_ms(50);
            t.pty.type("\x11");
        }
        t.b.read(1 << 20, 3000); // until the loader closes the line
        ended = now_s() - t0;
        board.join();
        got = reader.wait(text.size(), 500);
    });
    EXPECT_LT(ended, 1.5) << "the run did not end promptly";
    EXPECT_TRUE(t.b.eof);
    termios after;
    tcgetattr(t.pty.slave, &after);
    if (e.how != End::HANGUP) { // a terminal that hung up takes no settings
        EXPECT_TRUE(same_settings(after, before)) << "the terminal was not restored";
    }
    EXPECT_EQ(text.compare(0, got.size(), got), 0) << "what arrived is not the stream's start";
    if (e.resumes) { // about 2 s of the stream; without the store's drain, 0.5 s of it
        EXPECT_GT(got.size(), size_t(line_rate(t.baud) * 1.5)) << "what waited did not arrive";
    }
    EXPECT_EQ(t.r.out, expected(t.pty.path));
    EXPECT_EQ(t.r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Terminal, EndWhileOutputWaits,
                         testing::Values(End{"CtrlDTerminalStopped", End::CTRL_D, false},
                                         End{"CtrlDTerminalResumes", End::CTRL_D, true},
                                         End{"SigtermTerminalStopped", End::SIGTERM_, false},
                                         End{"SigtermTerminalResumes", End::SIGTERM_, true},
                                         End{"HangupTerminalStopped", End::HANGUP, false}),
                         [](const testing::TestParamInfo<End> &i) { return i.param.name; });

// With the standard output on the same terminal, the board's output that waited behind a
// CTRL+S reaches the terminal before the end's own text, as it came.
TEST(Terminal, SharedTerminalShowsWhatWaitedBeforeTheEnd)
{
    Session t;
    t.baud = 460800;
    plain_output(t.pty.slave);
    std::string text = numbered_lines(size_t(line_rate(t.baud) / 81)); // a second of output
    std::string want = expected(t.pty.path, text, t.baud), got;
    PtyReader reader(t.pty);
    Options o;
    o.stdout_fd = t.pty.slave;
    t.run(
        [&](pid_t) {
            t.pty.type("\x13");
            stream_to(t.b, text, line_rate(t.baud), 0.1);
            sleep_ms(300); // more than the terminal's own buffer now waits in the loader
            t.pty.type("\x04");
            got = reader.wait(want.size(), 2000);
        },
        o);
    EXPECT_EQ(differs(got, want), "");
    EXPECT_EQ(t.r.status, 0);
}

// A regular file as -t is the typed side alone, as a FIFO: 300 command lines (12,300 bytes)
// go to a board that echoes them, every byte in order, the file is never written (the echo
// would overwrite what is still to be read), and its end ends the run.
TEST(TerminalEnd, RegularFileIsTheTypedSideOnly)
{
    Scratch s;
    std::string text;
    for (int i = 0; i < 300; i++) {
        char l[64];
        snprintf(l, sizeof l, "md 800%05d 20 # command line %03d of 300\n", i * 32, i + 1);
        text += l;
    }
    ASSERT_EQ(text.size(), 12300u);
    std::string typed = s.file("typed.txt", text);
    Line b = Line::listen(s.line());
    Bytes at_board;
    bool ended = false;
    Options o;
    o.during = [&](pid_t pid) {
        ASSERT_TRUE(handshake(b));
        EchoBoard echo(b);
        ended = ends_within(pid, 20000);
        if (!ended)
            kill(pid, SIGKILL);
        echo.stop();
        at_board = echo.received();
    };
    Result r = run_loader(
        s, {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", "115200", "-t", typed}, o);
    EXPECT_TRUE(ended) << "the file's end did not end the mode";
    EXPECT_TRUE(slurp(typed) == text)
        << "the file was written: " << slurp(typed).size() << " bytes now";
    EXPECT_TRUE(at_board == bytes(text)) << "the board got " << at_board.size() << " bytes";
    EXPECT_EQ(r.out, expected(typed, not_a_terminal));
    EXPECT_EQ(r.status, 0);
}

} // namespace

namespace
{

// One whole run, upload and terminal mode, under memcheck: no error, no definite leak.
TEST(Memcheck, UploadAndTerminalMode)
{
#ifdef LOADER_SANITIZED
    GTEST_SKIP() << "memcheck does not run sanitizer builds";
#endif
    if (access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "no valgrind";
    Session t;
    std::string log = t.s.path("memcheck.log");
    Options o;
    o.wrapper = {"/usr/bin/valgrind", "--error-exitcode=99", "--leak-check=full",
                 "--errors-for-leak-kinds=definite", "--log-file=" + log};
    t.run(
        [&](pid_t) {
            t.b.write(std::string("hello"));
            EXPECT_EQ(t.pty.screen(5, 5000), "hello");
            t.pty.type("ok\x04");
        },
        o);
    EXPECT_EQ(t.r.status, 0) << [&] {
        std::ifstream f(log);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }();
    EXPECT_EQ(t.at_board, bytes("ok"));
    EXPECT_EQ(t.r.out, expected(t.pty.path));
}

} // namespace

namespace
{

// The mode's ends leave nothing behind: no typed byte for the shell, no output held back.

// A paste that runs past CTRL+D: what follows it was meant for the board and is dropped,
// never left in the terminal's input queue for the shell to run.
TEST(TerminalEnd, TypedAfterCtrlDIsDiscarded)
{
    Session t;
    termios before;
    tcgetattr(t.pty.slave, &before);
    t.run([&](pid_t) {
        t.pty.type("sum\n\x04"
                   "echo INJECTED\n");
    });
    EXPECT_EQ(t.at_board, bytes("sum\n"));
    EXPECT_EQ(t.r.out, expected(t.pty.path));
    EXPECT_EQ(t.r.status, 0);
    termios after;
    tcgetattr(t.pty.slave, &after);
    EXPECT_TRUE(same_settings(after, before));
    after.c_lflag &= ~ICANON; // what the shell would read next, without waiting for a line
    after.c_cc[VMIN] = after.c_cc[VTIME] = 0;
    tcsetattr(t.pty.slave, TCSANOW, &after);
    char left[64];
    EXPECT_EQ(read(t.pty.slave, left, sizeof left), 0) << "typed bytes were left to the shell";
}

// The usual set-up: the standard output is the terminal of -t. CTRL+S stops its output, and
// the end's text must not wait for a CTRL+Q.
TEST(TerminalEnd, CtrlSThenCtrlD)
{
    Session t;
    termios v;
    tcgetattr(t.pty.slave, &v);
    v.c_oflag &= ~OPOST; // the texts show as printed
    tcsetattr(t.pty.slave, TCSANOW, &v);
    double typed = 0, took = -1;
    bool ended = false;
    Options o;
    o.stdout_fd = t.pty.slave;
    t.run(
        [&](pid_t pid) {
            t.pty.type("\x13"); // stops the output; IXON is kept
            usleep(100000);
            typed = now_s();
            t.pty.type("\x04");
            ended = ends_within(pid, 3000);
            took = now_s() - typed;
            if (!ended)
                kill(pid, SIGKILL);
        },
        o);
    EXPECT_TRUE(ended) << "the end waited for a CTRL+Q";
    EXPECT_LT(took, 0.5);
    EXPECT_EQ(t.r.status, 0);
    EXPECT_EQ(t.pty.screen(4096, 300), expected(t.pty.path));
    termios after;
    tcgetattr(t.pty.slave, &after);
    EXPECT_TRUE(same_settings(after, v));
}

// The adapter takes no more data after the first typed bytes (the board holds it): the typed
// write that meets it fails within its own time limit, no typed byte is sent after it, and
// CTRL+D ends the run within 0.5 s, also behind a paste, at a fast and at a slow rate.
TEST(TerminalEnd, CtrlDWhileTheAdapterTakesNothing)
{
    const struct {
        const char *name;
        std::string typed;
        int baud;
    } cases[] = {
        {"hello world", "hello world", 115200},
        {"a 2000-byte paste", numbered_lines(25).substr(0, 2000), 115200},
        {"a 2000-byte paste at 9600 baud", numbered_lines(25).substr(0, 2000), 9600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session t;
        t.baud = c.baud;
        termios before;
        tcgetattr(t.pty.slave, &before);
        double took = -1;
        Options o;
        o.env = {"VFTDI_STALL_AFTER_BYTES=" + std::to_string(16 + image + 5)};
        t.run(
            [&](pid_t pid) {
                t.pty.type(c.typed);
                sleep_ms(50); // the first typed write waits on the adapter
                double typed = now_s();
                t.pty.type("\x04");
                bool ended = ends_within(pid, 3000);
                took = now_s() - typed;
                if (!ended)
                    kill(pid, SIGKILL);
            },
            o);
        printf("%s: ended %.0f ms after CTRL+D\n", c.name, took * 1000);
        EXPECT_LT(took, 0.5) << "CTRL+D did not end the run in time";
        EXPECT_EQ(t.at_board, bytes(c.typed.substr(0, 5))) << "what the adapter took";
        EXPECT_EQ(t.r.out, expected(t.pty.path, "", c.baud));
        EXPECT_EQ(t.r.status, 0);
        termios after;
        tcgetattr(t.pty.slave, &after);
        EXPECT_TRUE(same_settings(after, before));
        // Nothing written after the write that failed (libftdi 0.20's synchronous writes, or
        // libftdi 1.x's queued ones; those queued before it are cancelled).
        std::istringstream log(t.s.read_log());
        bool failed = false;
        for (std::string l; std::getline(log, l);) {
            if (failed && l.find(" write ") != std::string::npos &&
                l.find(" cancelled") == std::string::npos)
                ADD_FAILURE() << "written after the failure: " << l;
            failed = failed || l.find("(timeout") != std::string::npos ||
                     l.find("timed out") != std::string::npos;
        }
        EXPECT_TRUE(failed) << "no typed write failed";
    }
}

// CTRL+D is read at once in every state: the run ends within 0.5 s of it plus the line time of
// the bytes typed before it, which go out first. Right after the upload of a slow line the
// image's tail is still in the adapter: it reaches the board whole all the same. A paste before
// it goes out at the line's rate, also while the board streams its own output.
TEST(TerminalEnd, CtrlDIsReadAtOnce)
{
    enum Board { quiet, echoes, streams };
    struct Case {
        const char *name;
        int baud;
        size_t image;
        std::string typed; // before the CTRL+D
        Board board;
    };
    std::string paste = numbered_lines(25).substr(0, 2000); // LF line ends: the terminal keeps them
    paste.erase(std::remove(paste.begin(), paste.end(), '\r'), paste.end());
    const Case cases[] = {
        {"CTRL+D as the mode begins, at 1200 baud", 1200, 512, "", quiet},
        {"abc and CTRL+D as the mode begins, at 1200 baud", 1200, 512, "abc", quiet},
        {"a paste and CTRL+D to a board that echoes, at 115200 baud", 115200, 16, paste, echoes},
        {"a paste and CTRL+D while the board streams, at 115200 baud", 115200, 16, paste, streams},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        Line b = Line::listen(s.line());
        Pty pty;
        termios before;
        tcgetattr(pty.slave, &before);
        Bytes img, after;
        double took = -1;
        Options o;
        o.during = [&](pid_t pid) {
            ASSERT_TRUE(b.accept(10000));
            ASSERT_EQ(b.read(16, 10000).size(), 16u);
            b.write(std::string("ACK\0", 4));
            std::thread output;
            std::thread board([&] {
                img = b.read(c.image, 10000);
                if (c.board == echoes) {
                    EchoBoard echo(b);
                    for (double end = now_s() + 5; !b.hung_up() && now_s() < end;)
                        sleep_ms(5);
                    echo.stop();
                    after = echo.received();
                    return;
                }
                if (c.board == streams) // until the line closes
                    output = std::thread([&] { stream_to(b, numbered_lines(800), c.baud / 10.0); });
                after = b.read(1 << 20, 3000);
            });
            if (c.board == streams)
                sleep_ms(300);
            ASSERT_TRUE(wait_raw(pty.slave, nullptr, 10000));
            double typed = now_s();
            pty.type(c.typed + "\x04");
            if (ends_within(pid, 8000))
                took = now_s() - typed;
            else
                kill(pid, SIGKILL);
            board.join();
            if (output.joinable())
                output.join();
        };
        Result r = run_loader(s,
                              {L, "libftdi", s.image("a.bin", c.image), "0", "0", "-b",
                               std::to_string(c.baud), "-t", pty.path},
                              o);
        double bound = 0.5 + c.typed.size() * 10.0 / c.baud;
        printf("%s: ended %.0f ms after CTRL+D (bound %.0f ms)\n", c.name, took * 1000,
               bound * 1000);
        EXPECT_GE(took, 0) << "the run did not end";
        EXPECT_LT(took, bound);
        EXPECT_EQ(img, pattern(c.image)) << "the image's tail did not reach the board";
        EXPECT_TRUE(after == bytes(c.typed))
            << "the board got " << after.size() << " bytes after it";
        EXPECT_EQ(r.out, report(c.baud, "0x00", c.image, 0, pty.path) + ack_dump + upload_done +
                             terminal_mode + end_line);
        EXPECT_EQ(r.status, 0);
        termios now;
        tcgetattr(pty.slave, &now);
        EXPECT_TRUE(same_settings(before, now));
    }
}

// An adapter held a while (a board's flow control): the typed write that meets the hold gives
// up at its own bound, the keys typed after the hold still reach the board, and the end tells
// a person, on the standard error when it is a terminal, how many typed bytes did not go.
TEST(TerminalEnd, KeysAfterAHoldStillGo)
{
    for (bool on_terminal : {true, false}) {
        SCOPED_TRACE(on_terminal ? "the standard error a terminal" : "the standard error a pipe");
        Session t;
        Pty err;
        termios v;
        tcgetattr(err.slave, &v);
        v.c_oflag &= ~OPOST; // the note as written
        tcsetattr(err.slave, TCSANOW, &v);
        Bytes first;
        Options o;
        o.env = {"VFTDI_STALL_AFTER_BYTES=" + std::to_string(16 + image + 3),
                 "VFTDI_STALL_FOR_MS=150"};
        if (on_terminal)
            o.stderr_fd = err.slave;
        t.run(
            [&](pid_t) {
                t.pty.type("abc");
                first = t.b.read(3, 2000);
                t.pty.type("def"); // meets the hold, which outlasts its write's bound
                sleep_ms(400);
                t.pty.type("ghi");
                sleep_ms(200);
                t.pty.type("\x04");
            },
            o);
        EXPECT_EQ(first, bytes("abc"));
        EXPECT_EQ(t.at_board, bytes("ghi")) << "the keys after the hold were lost";
        // On a terminal, after the upload's progress line.
        std::string e = on_terminal ? err.screen(4096, 300) : t.r.err;
        EXPECT_EQ(e.substr(std::min(e.size(), e.find("warning: "))),
                  on_terminal ? unsent_note(3) : "");
        EXPECT_EQ(t.r.out, expected(t.pty.path));
        EXPECT_EQ(t.r.status, 0);
    }
}

// A FIFO as -t is the typed side alone: what its writer sends goes to the board, the board's
// output is not read back as typed, and the mode ends when the writer closes.
TEST(TerminalEnd, FifoIsTheTypedSideOnly)
{
    const std::string msgs = "isatty error\ntcgetattr error\ntcgetattr error\n";
    Scratch s;
    std::string fifo = s.path("typed");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Line b = Line::listen(s.line());
    Bytes at_board;
    bool ended = false;
    Options o;
    o.during = [&](pid_t pid) {
        ASSERT_TRUE(handshake(b));
        int w = -1; // no reader yet: ENXIO until the mode has opened it
        for (int i = 0; i < 1000 && (w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0; i++)
            usleep(5000);
        ASSERT_GE(w, 0) << "the mode never opened the FIFO";
        b.write(std::string("echo\r\n")); // the board's output
        usleep(300000);
        EXPECT_EQ(write(w, "ls\n", 3), 3);
        usleep(200000);
        close(w);
        ended = ends_within(pid, 1000);
        if (!ended)
            kill(pid, SIGKILL);
        at_board = b.read(1 << 20, 1000);
    };
    Result r = run_loader(
        s, {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", "115200", "-t", fifo}, o);
    EXPECT_TRUE(ended) << "the writer's close did not end the mode";
    EXPECT_EQ(at_board, bytes("ls\n")) << "the board's output came back as typed";
    EXPECT_EQ(r.out, expected(fifo, msgs));
    EXPECT_EQ(r.status, 0);
}

} // namespace
