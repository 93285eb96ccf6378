// What a person at a terminal sees beyond what a script sees: warnings about arguments that
// are likely meant otherwise, and the progress line when both outputs share the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "harness.h"
#include "library.h"

namespace
{

const std::string L = LOADER_BIN;
const std::string over = " passed over: the options are -b and -t\r\n";

std::string hex_warning(const std::string &what, const std::string &text, const std::string &v)
{
    return "warning: " + what + " '" + text +
           "' is not a hexadecimal number of 1 to 8 digits; "
           "using " +
           v + "\r\n";
}

// A rate of 0 or less is refused by the library: nothing is used.
std::string baud_warning(const std::string &text, int v)
{
    return "warning: baud rate '" + text + "' is not a decimal number; " +
           (v > 0 ? "using " + std::to_string(v)
                  : "it reads as " + std::to_string(v) + ", which the library refuses") +
           "\r\n";
}

std::string empty_warning(const std::string &path)
{
    return "warning: '" + path + "' is empty; the request announces size 0 and nothing follows\r\n";
}

std::string elf_warning(const std::string &path)
{
    return "warning: '" + path +
           "' is an ELF file, sent as it is; the board wants a raw image: "
           "objcopy -O binary " +
           path + " image.bin\r\n";
}

// Found before the adapter is opened, not after the upload, where the board's first output
// would be lost.
std::string tty_warning(const std::string &path, const std::string &why)
{
    return "warning: tty '" + path + "' cannot be opened (" + why +
           "); the run ends after the upload\r\n";
}

struct WarningCase {
    std::string dev, image; // image: a file name below
    std::vector<std::string> args;
    std::string want; // the standard error on a terminal; "@" stands for the image's path,
                      // in args too
};

// Each case runs twice, without an adapter: with the standard error on a pty (the warnings,
// byte for byte) and on a pipe (nothing). The standard output and the status are the same.
TEST(Warnings, OnATerminalOnlyAndNothingElseChanges)
{
    Scratch s;
    s.image("raw.bin", 64);
    s.file("fw.elf", std::string("\x7f"
                                 "ELF\x01\x01\x01",
                                 7) +
                         std::string(57, '\0'));
    s.file("short.elf", "\x7f"
                        "EL");
    s.file("empty.bin", "");
    const WarningCase cases[] = {
        {"libftdi", "raw.bin", {"0x80000000", "0x43"}, ""},
        {"libftdi", "raw.bin", {"80000000", "43", "-b", "115200", "-t", "/dev/null"}, ""},
        {"libftdi", "raw.bin", {"0xFFFFFFFF", "0xaB", "-t", "/dev/null", "-t", "@"}, ""},
        {"libftdi",
         "raw.bin",
         {"0", "0", "-t", "/no/such/tty"},
         tty_warning("/no/such/tty", "No such file or directory")},
        {"libftdi", "raw.bin", {"0", "0", "-t", "/tmp"}, tty_warning("/tmp", "Is a directory")},
        {"libftdi", "raw.bin", {"0", "0", "-t", "/a", "-t", "/dev/null"}, ""}, // the last counts
        {"libftdi",
         "raw.bin",
         {"0x800000000", "0x43"},
         hex_warning("address", "0x800000000", "0x00000000")},
        {"libftdi",
         "raw.bin",
         {"0x8000_0000", "0x43"},
         hex_warning("address", "0x8000_0000", "0x00000000")},
        {"libftdi",
         "raw.bin",
         {"80000000h", "0x43"},
         hex_warning("address", "80000000h", "0x00000000")},
        {"libftdi",
         "raw.bin",
         {"2147483648", "0x43"},
         hex_warning("address", "2147483648", "0x47483648")},
        {"libftdi",
         "raw.bin",
         {"0X1F", "-43"},
         hex_warning("address", "0X1F", "0x0000001f") + hex_warning("type", "-43", "0x43")},
        {"libftdi",
         "raw.bin",
         {"0x", ""},
         hex_warning("address", "0x", "0x00000000") + hex_warning("type", "", "0x00")},
        {"libftdi", "raw.bin", {"0", "0x1ff", "-b", "115k"}, baud_warning("115k", 115)},
        {"libftdi", "raw.bin", {"0", "0", "-b", " 9600"}, baud_warning(" 9600", 9600)},
        {"libftdi", "raw.bin", {"0", "0", "-b", "4294967297"}, baud_warning("4294967297", 1)},
        {"libftdi", "raw.bin", {"0", "0", "-b", "4800", "-b", "fast"}, baud_warning("fast", 0)},
        {"libftdi", "raw.bin", {"0", "0", "-b", "-9600"}, baud_warning("-9600", -9600)},
        {"libftdi", "raw.bin", {"0", "0", "-b", "fast", "-b", "4800"}, ""}, // the last counts
        {"libftdi", "raw.bin", {"0", "0", "--baud", "115200"}, "warning: '--baud 115200'" + over},
        {"libftdi",
         "raw.bin",
         {"0", "0", "-x", "1", "-B", "2"},
         "warning: '-x 1'" + over + "warning: '-B 2'" + over},
        {"libftdi", "raw.bin", {"0", "0", "X", "-b"}, "warning: 'X -b'" + over}, // -b is last
        {"libftdi",
         "raw.bin",
         {"0", "0", "-b", "-t", "/dev/null", "X"},
         baud_warning("-t", 0) + "warning: 'X'" + over},
        {"libftdi", "fw.elf", {"0", "0"}, elf_warning("@")},
        {"libftdi", "short.elf", {"0", "0"}, ""},
        {"libftdi", "empty.bin", {"0", "0"}, empty_warning("@")},
        {"LIBFTDI", "empty.bin", {"0", "0"}, empty_warning("@")},
        {"libftdi",
         "fw.elf",
         {"0x8000_0000", "0x43", "-b", "115k", "--baud", "115200"},
         hex_warning("address", "0x8000_0000", "0x00000000") + baud_warning("115k", 115) +
             "warning: '--baud 115200'" + over + elf_warning("@")},
        // Before DEV is looked at, like the image.
        {"LIBFTDI",
         "fw.elf",
         {"0x", "0"},
         hex_warning("address", "0x", "0x00000000") + elf_warning("@")},
    };
    for (const auto &c : cases) {
        std::string img = s.path(c.image);
        std::vector<std::string> args = {L, c.dev, img};
        for (const auto &a : c.args)
            args.push_back(a == "@" ? img : a);
        std::string want = c.want;
        for (size_t at; (at = want.find('@')) != std::string::npos;)
            want.replace(at, 1, img);
        std::string trace = c.image;
        for (const auto &a : c.args)
            trace += " '" + a + "'";
        SCOPED_TRACE(trace);

        Pty err;
        termios t;
        ASSERT_EQ(tcgetattr(err.slave, &t), 0);
        t.c_oflag &= ~OPOST; // the bytes as the loader writes them
        ASSERT_EQ(tcsetattr(err.slave, TCSANOW, &t), 0);
        Options o;
        o.env = {"VFTDI_DEVICES=0"};
        o.stderr_fd = err.slave;
        Result tty = run_loader(s, args, o);
        EXPECT_EQ(err.screen(1 << 16, 200), want);

        Options p;
        p.env = o.env;
        Result pipe = run_loader(s, args, p);
        EXPECT_EQ(pipe.err, "");
        EXPECT_EQ(tty.out, pipe.out);
        EXPECT_EQ(tty.status, pipe.status);
        EXPECT_EQ(pipe.status, 255);
        EXPECT_EQ(pipe.out, c.dev == "libftdi"
                                ? banner + "unable to open ftdi device: " + lib.not_found + "\n"
                                : "DEV ignored [libftdi version]\n");
    }
}

// The warnings change nothing of a run that goes on: the same frame, image and output.
TEST(Warnings, TheRunGoesOnAsWithoutThem)
{
    Scratch s;
    std::string img = s.file("fw.elf", std::string("\x7f"
                                                   "ELF",
                                                   4) +
                                           std::string(60, 'x'));
    std::vector<std::string> args = {L, "libftdi", img, "0x8000_0000", "0x43", "--baud", "1"};
    Bytes frames[2], images[2];
    Result r[2];
    for (int i = 0; i < 2; i++) {
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, bytes(std::string("ACK\0", 4)), 64));
        Pty err;
        Options o;
        if (i == 0)
            o.stderr_fd = err.slave;
        r[i] = run_loader(s, args, o);
        t.join();
        frames[i] = br.frame;
        images[i] = br.image;
        if (i == 0) {
            EXPECT_NE(err.screen(1 << 16, 200).find("warning: '--baud 1' passed over"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(hex(frames[0]), "44 4C 00 00 00 00 AA 00 00 00 40 AA AA AA AA 43");
    EXPECT_EQ(frames[0], frames[1]);
    EXPECT_EQ(images[0], bytes(slurp(img)));
    EXPECT_EQ(images[0], images[1]);
    EXPECT_EQ(r[0].out, report(9600, "0x43", 64, 0) + ack_dump + "done\n\n");
    EXPECT_EQ(r[0].out, r[1].out);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[1].status, 0);
}

// A terminal as far as the loader's texts go: characters, CR, LF, erase to the line's end,
// cursor up and cursor forward.
struct Screen {
    std::vector<std::string> rows{""};
    size_t r = 0, c = 0;
    void feed(const std::string &s)
    {
        for (size_t i = 0; i < s.size(); i++) {
            char ch = s[i];
            if (ch == '\r') {
                c = 0;
            } else if (ch == '\n') {
                if (++r == rows.size())
                    rows.push_back("");
            } else if (ch == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
                size_t j = i + 2;
                int n = 0;
                bool given = false;
                for (; j < s.size() && isdigit((unsigned char)s[j]); j++, given = true)
                    n = n * 10 + (s[j] - '0');
                if (j == s.size())
                    break;
                if (!given)
                    n = 1;
                if (s[j] == 'K' && c < rows[r].size())
                    rows[r].resize(c);
                else if (s[j] == 'A')
                    r = r >= (size_t)n ? r - n : 0;
                else if (s[j] == 'C')
                    c += n;
                i = j;
            } else {
                if (rows[r].size() < c + 1)
                    rows[r].resize(c + 1, ' ');
                rows[r][c++] = ch;
            }
        }
    }
};

std::vector<std::string> shown(const std::string &text)
{
    Screen sc;
    sc.feed(text);
    return sc.rows;
}

const std::regex
    progress_line(R"(\r *\d+%  \d+ of 2048 bytes  \d+\.\d KiB/s  \d+:\d\d left\x1b\[K)");

// One upload of 2048 bytes with the standard output and error on one pty; what it showed.
struct SharedRun {
    Result r;
    BoardRun br;
    std::string out;
};
SharedRun upload_on_shared_terminal(int baud, std::function<void(pid_t)> during = {})
{
    Scratch s;
    Pty tty;
    Line b = Line::listen(s.line());
    SharedRun sr;
    std::thread t(receiver(b, sr.br, bytes(std::string("ACK\0", 4)), 2048));
    Options o;
    o.stdout_fd = o.stderr_fd = tty.slave;
    o.during = std::move(during);
    sr.r = run_loader(
        s, {L, "libftdi", s.image("a.bin", 2048), "0", "0", "-b", std::to_string(baud)}, o);
    t.join();
    sr.out = tty.screen(1 << 16, 500);
    return sr;
}

// With the standard output and error on one terminal, "uploading data... " shows before the
// progress, which runs on the line below it; afterwards the screen reads as without it.
TEST(Progress, BelowTheTextWhenBothOutputsShareTheTerminal)
{
    SharedRun sr = upload_on_shared_terminal(19200);
    const std::string &out = sr.out;
    EXPECT_EQ(sr.r.status, 0);
    EXPECT_EQ(sr.br.image, pattern(2048));

    // What the terminal shows at the end is the text alone (LF reaches it as CR LF).
    std::string text = report(19200, "0x00", 2048, 0) + ack_dump + "done\n\n";
    std::string as_sent = std::regex_replace(text, std::regex("\n"), "\r\n");
    EXPECT_EQ(shown(out), shown(as_sent)) << out;

    // The text up to "uploading data... " came first, whole; the progress then opens a line.
    std::string head = report(19200, "0x00", 2048, 0) + ack_dump;
    head = std::regex_replace(head, std::regex("\n"), "\r\n");
    ASSERT_EQ(out.substr(0, head.size() + 2), head + "\r\n") << out;
    std::smatch first;
    ASSERT_TRUE(std::regex_search(out, first, progress_line)) << out;
    EXPECT_EQ((size_t)first.position(0), head.size() + 2);
    Screen at_first;
    at_first.feed(out.substr(0, first.position(0) + first.length(0)));
    ASSERT_GE(at_first.r, 1u);
    EXPECT_EQ(at_first.rows[at_first.r - 1], "uploading data... ");
    EXPECT_NE(at_first.rows[at_first.r].find("% "), std::string::npos) << at_first.rows[at_first.r];
    EXPECT_GE(std::count(out.begin(), out.end(), '%'), 5) << "not redrawn while it went out";
    // Erased, then back to the end of the text above.
    EXPECT_NE(out.find("left\033[K\r\033[K\033[A\033[18Cdone"), std::string::npos) << out;
}

// An end by a signal during the upload erases the progress below the text in the same way:
// the screen reads as it would have without a progress line.
TEST(Progress, BelowTheTextLeavesNothingWhenASignalEndsTheUpload)
{
    SharedRun sr = upload_on_shared_terminal(9600, [](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        kill(pid, SIGINT);
    });
    const std::string &out = sr.out;
    EXPECT_EQ(sr.r.status, 1);
    EXPECT_LT(sr.br.image.size(), 2048u) << "the signal came after the upload";
    ASSERT_TRUE(std::regex_search(out, progress_line)) << out;
    std::string text = report(9600, "0x00", 2048, 0) + ack_dump + "\n\n";
    EXPECT_EQ(shown(out), shown(std::regex_replace(text, std::regex("\n"), "\r\n"))) << out;
}

// On two different terminals the standard error's progress stays on its own line as before.
TEST(Progress, OnItsOwnLineOnAnotherTerminal)
{
    Scratch s;
    Pty tty, err;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, bytes(std::string("ACK\0", 4)), 2048));
    Options o;
    o.stdout_fd = tty.slave;
    o.stderr_fd = err.slave;
    Result r = run_loader(s, {L, "libftdi", s.image("a.bin", 2048), "0", "0", "-b", "19200"}, o);
    t.join();
    EXPECT_EQ(r.status, 0);
    std::string text = report(19200, "0x00", 2048, 0) + ack_dump + "done\n\n";
    EXPECT_EQ(tty.screen(1 << 16, 500), std::regex_replace(text, std::regex("\n"), "\r\n"));
    std::string e = err.screen(1 << 16, 500);
    EXPECT_TRUE(std::regex_match(e, std::regex(R"((\r *\d+%  \d+ of 2048 bytes  \d+\.\d KiB/s  )"
                                               R"(\d+:\d\d left\x1b\[K)+\r\x1b\[K)")))
        << e;
}

} // namespace
