// The command line, the image file test and the option scan, on the built loader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "cli_cases.h"
#include "harness.h"
#include "texts.h"

namespace
{

const std::string L = LOADER_BIN;

TEST(Cli, VersionAndUsage)
{
    Scratch s;
    std::string img = s.image("a.bin", 4);
    Result v = run_loader(s, {L, "-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    // The build's day as __DATE__ writes it ("Mar 11 2012", the day padded with a space),
    // and no later than today: the loader's main.cpp may have been built on another day than
    // this test, in an incremental build.
    ASSERT_EQ(v.out.compare(0, version_prefix.size(), version_prefix), 0) << v.out;
    std::string date = v.out.substr(version_prefix.size());
    tm built = {};
    const char *rest = strptime(date.c_str(), "%b %e %Y", &built);
    ASSERT_TRUE(rest && std::string(rest) == "\n" && date.size() == 12) << v.out;
    char again[16];
    strftime(again, sizeof again, "%b %e %Y\n", &built);
    EXPECT_EQ(date, again);
    time_t today = time(nullptr);
    built.tm_hour = 0;
    built.tm_isdst = -1;
    EXPECT_LE(mktime(&built), today) << v.out;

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
        EXPECT_EQ(r.out, usage_text(L)) << args.size();
        EXPECT_EQ(r.err, "");
    }
    // The program name as invoked.
    Result r = run_loader(s, {"./ld"});
    EXPECT_EQ(r.out, usage_text("./ld"));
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
        std::string path;
        ImageFault fault;
        bool nobody;
    } cases[] = {
        {s.path("missing.bin"), ImageFault::missing, false},
        {s.path("dangling"), ImageFault::missing, false},
        {s.path("loop1"), ImageFault::stat, false},
        {ok + "/x", ImageFault::stat, false},
        {s.path("dir"), ImageFault::not_regular, false},
        {s.path("fifo"), ImageFault::not_regular, false},
        {"/dev/null", ImageFault::not_regular, false},
        {secret, ImageFault::open, true},
        {s.path("huge.bin"), ImageFault::too_large, false},
    };
    for (auto &c : cases) {
        std::string want = image_error(c.fault, c.path);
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
        EXPECT_EQ(r.out, dev_ignored);
        EXPECT_EQ(r.err, "");
    }
}

// A file that does not yield its size is refused before the link is opened: attribute files
// of sysfs claim a page and deliver far less; /proc files claim 0 and deliver more.
TEST(Cli, ImageThatIsNotItsSizeIsRefused)
{
    int tried = 0;
    for (const char *p : {"/sys/devices/system/cpu/online", "/proc/version"}) {
        struct stat st;
        if (stat(p, &st) != 0 || !S_ISREG(st.st_mode) || slurp(p).size() == (size_t)st.st_size)
            continue;
        SCOPED_TRACE(p);
        tried++;
        Scratch s;
        Line b = Line::listen(s.line());
        Result r = run_loader(s, {L, "libftdi", p, "0x0", "0x0"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, banner);
        EXPECT_EQ(r.err, image_error(ImageFault::read, p));
        EXPECT_FALSE(b.accept(0)) << "the link was opened";
    }
    if (!tried)
        GTEST_SKIP() << "no sysfs or /proc file to read";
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
    // The size as it is, also from 2 GiB on, where a signed one would show -1073741824.
    EXPECT_EQ(r.out, banner + alloc_failed(3u << 30));
    EXPECT_NE(r.out.find("[alloc. 3221225472]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// The run of a 3-byte image with an accepted answer; the report shows what the option scan
// and atox made of the arguments.
Result run_scanned(const std::vector<std::string> &args)
{
    Scratch s;
    std::vector<std::string> a = args;
    a.insert(a.begin() + 2, s.image("a.bin", 3));
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, bytes(std::string("ACK\0", 4)), 3));
    Result r = run_loader(s, a);
    t.join();
    return r;
}

TEST(Cli, OptionScanAndHexArguments)
{
    for (const ScanCase &c : scan_cases) {
        std::vector<std::string> args = {L, "libftdi", "0x0", "0x0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = run_scanned(args);
        std::string want = report(c.baud, "0x00", 3, 0, c.tty);
        if (c.baud <= 0) { // the link refuses it before the report
            want = banner + baud_failed(lib.silly_baud);
            EXPECT_EQ(r.status, 255);
        } else if (c.tty.empty()) {
            want += ack_dump + upload_done + end_line;
            EXPECT_EQ(r.status, 0);
        } else {
            want += ack_dump + upload_done + terminal_mode + tty_open_failed(c.tty) +
                    not_a_terminal + end_line;
            EXPECT_EQ(r.status, 1);
        }
        EXPECT_EQ(r.out, want) << testing::PrintToString(c.options);
        EXPECT_EQ(r.err, "");
    }
    // The address and the type alike.
    for (const HexCase &c : hex_cases) {
        Result r = run_scanned({L, "libftdi", c.text, c.text});
        char type[16];
        snprintf(type, sizeof type, "0x%02x", c.value);
        EXPECT_EQ(r.out, report(9600, type, 3, c.value) + ack_dump + upload_done + end_line)
            << '"' << c.text << '"';
        EXPECT_EQ(r.status, 0);
    }
}

} // namespace
