// The command line, the image file test and the option scan, on the built loader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "harness.h"
#include "library.h"

namespace {

const std::string L = LOADER_BIN;

std::string usage()
{
    return "usage: " + L + " DEV *.bin 0xXXXXXXXX 0xXX [-b baudrate] [-t tty]\n";
}

TEST(Cli, VersionAndUsage)
{
    Scratch s;
    std::string img = s.image("a.bin", 4);
    Result v = run_loader(s, {L, "-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    std::string date = __DATE__; // built in the same build as the loader
    EXPECT_EQ(v.out, "UNIX " + date + "\n");

    const std::vector<std::vector<std::string>> refused = {
        {L},
        {L, "-v", "x"},
        {L, "-V"},
        {L, "libftdi", img, "0x0"},
        {L, "libftdi", img, "0x0", "0x1", "-t"}, // a lone option makes the count even
        {L, "libftdi", img, "0x0", "0x1", "-b"},
        {L, "libftdi", img, "0x0", "0x1", "-b", "9600", "-t"},
    };
    for (auto &args : refused) {
        Result r = run_loader(s, args);
        EXPECT_EQ(r.status, 255) << args.size();
        EXPECT_EQ(r.out, usage()) << args.size();
        EXPECT_EQ(r.err, "");
    }
    // The program name as invoked.
    Result r = run_loader(s, {"./ld"});
    EXPECT_EQ(r.out, "usage: ./ld DEV *.bin 0xXXXXXXXX 0xXX [-b baudrate] [-t tty]\n");
}

TEST(Cli, ImageFileIsTestedBeforeDev)
{
    Scratch s;
    std::string ok = s.image("ok.bin", 8);
    std::string secret = s.image("secret.bin", 8);
    chmod(secret.c_str(), 0);
    mkdir(s.path("dir").c_str(), 0755);
    mkfifo(s.path("fifo").c_str(), 0644);
    symlink("ok.bin", s.path("link").c_str());
    symlink("missing.bin", s.path("dangling").c_str());
    symlink("loop1", s.path("loop2").c_str());
    symlink("loop2", s.path("loop1").c_str());
    int fd = creat(s.path("huge.bin").c_str(), 0644);
    ASSERT_EQ(ftruncate(fd, 4LL << 30), 0); // sparse: 4 GiB exactly
    close(fd);

    struct Case {
        std::string path, err;
        bool nobody;
    } cases[] = {
        {s.path("missing.bin"), "error: '%' does not exist\r\n", false},
        {s.path("dangling"), "error: '%' does not exist\r\n", false},
        {s.path("loop1"), "error: stat() fails for '%'\r\n", false},
        {ok + "/x", "error: stat() fails for '%'\r\n", false},
        {s.path("dir"), "error: '%' is a not a regular file (or a sym. link)\r\n", false},
        {s.path("fifo"), "error: '%' is a not a regular file (or a sym. link)\r\n", false},
        {"/dev/null", "error: '%' is a not a regular file (or a sym. link)\r\n", false},
        {secret, "error: '%' open failed\r\n", true},
        {s.path("huge.bin"), "error: '%' is too large (4 GiB or more)\r\n", false},
    };
    for (auto &c : cases) {
        std::string want = c.err;
        want.replace(want.find('%'), 1, c.path);
        Options o;
        o.as_nobody = c.nobody;
        // Nothing of the run starts: not even the banner, and DEV is not looked at.
        Result r = run_loader(s, {L, "LIBFTDI", c.path, "0x0", "0x0"}, o);
        EXPECT_EQ(r.status, 255) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, want);
    }

    // A link to a regular file passes the test; then DEV is refused, case-sensitively.
    for (auto dev : {"LIBFTDI", "libftdi0", "", "ftdi"}) {
        Result r = run_loader(s, {L, dev, s.path("link"), "0x0", "0x0"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "DEV ignored [libftdi version]\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, ShortReadOfTheImageIsRefused)
{
    // Attribute files of sysfs claim a size of a page and deliver far less.
    const char *p = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(p, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        GTEST_SKIP() << "no sysfs attribute to read";
    Scratch s;
    Line b = Line::listen(s.line());
    Result r = run_loader(s, {L, "libftdi", p, "0x0", "0x0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner);
    EXPECT_EQ(r.err, "error: '" + std::string(p) + "' read failed\r\n");
    EXPECT_FALSE(b.accept(0)) << "the link was opened";
}

TEST(Cli, AllocationFailure)
{
    Scratch s;
    int fd = creat(s.path("big.bin").c_str(), 0644);
    ASSERT_EQ(ftruncate(fd, 3LL << 30), 0); // sparse, 3 GiB
    close(fd);
    Options o;
#ifdef LOADER_SANITIZED // the sanitizer reserves far more address space than any limit
    o.env = {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:log_path=" +
             s.path("asan")}; // its warning about the refused allocation is no error
#else
    o.mem_limit = 1LL << 30;
#endif
    Result r = run_loader(s, {L, "libftdi", s.path("big.bin"), "0x0", "0x0"}, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, banner + "error: [alloc. -1073741824] failed\n");
    EXPECT_EQ(r.err, "");
}

// The report shows what the option scan and atox made of the arguments.
TEST(Cli, OptionScanAndHexArguments)
{
    const std::string nope = "/nonexistent/tty";
    const std::string tty_fail = "failed to open tty [" + nope + "]\nisatty error\n"
                                 "tcgetattr error\ntcgetattr error\n";
    struct Case {
        std::vector<std::string> opts;
        std::string addr, type;
        int baud;                // what reaches the report
        uint32_t want_addr;
        std::string want_type;
        std::string tty;         // the terminal device the run reports
    } cases[] = {
        {{}, "0x80000000", "0x43", 9600, 0x80000000, "0x43", ""},
        {{"-b", "19200", "-t", nope}, "0x1F", "0x1f", 19200, 0x1f, "0x1f", nope},
        {{"-t", "/a", "-t", nope}, "1F", "0X1F", 9600, 0x1f, "0x1f", nope},
        {{"-x", "1"}, "0x123456789", "0x1ff", 9600, 0x23456789, "0x1ff", ""},
        {{"-b", "-t", nope, "X"}, "1-2", "", 0, 0x102, "0x00", nope},
        {{"-b", "fast"}, "0x", "0", 0, 0, "0x00", ""},
        {{"-b", "4800", "-b", "38400"}, "ffffffff", "7", 38400, 0xffffffff, "0x07", ""},
        {{"X", "-b"}, "0", "0", 9600, 0, "0x00", ""}, // -b is last: never a name
    };
    for (auto &c : cases) {
        Scratch s;
        std::string img = s.image("a.bin", 3);
        std::vector<std::string> args = {L, "libftdi", img, c.addr, c.type};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, bytes(std::string("ACK\0", 4)), 3));
        Result r = run_loader(s, args);
        t.join();
        std::string want = report(c.baud, c.want_type, 3, c.want_addr, c.tty);
        if (c.baud == 0) { // the link refuses it before the report
            want = banner + "unable to set baudrate: " + lib.silly_baud + "\n";
            EXPECT_EQ(r.status, 255);
        } else if (c.tty.empty()) {
            want += ack_dump + "done\n\n";
            EXPECT_EQ(r.status, 0);
        } else {
            want += ack_dump + "done\n\n[terminal mode] CTRL+D to quit\n\n" + tty_fail + "\n\n";
            EXPECT_EQ(r.status, 1);
        }
        EXPECT_EQ(r.out, want) << c.addr;
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
