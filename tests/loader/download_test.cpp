// The download handshake and the upload, on the built loader over the virtual adapter; the
// cases that the guest on the real USB stack runs as well are the rows of rig_cases.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "answers.h"
#include "harness.h"
#include "texts.h"

namespace
{

const std::string L = LOADER_BIN;

TEST(Download, FrameAndUpload)
{
    Scratch s;
    std::string img = s.image("a.bin", 0x100);
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 0x100));
    Result r = run_loader(s, {L, "libftdi", img, "0x80000000", "0x1ff", "-b", "115200"});
    t.join();
    EXPECT_EQ(hex(br.frame), "44 4C 80 00 00 00 AA 00 00 01 00 AA AA AA AA 43");
    EXPECT_EQ(br.image, pattern(0x100));
    EXPECT_EQ(r.out,
              report(115200, "0x1ff", 0x100, 0x80000000) + ack_dump + upload_done + end_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The adapter outlives the loader: a board that reads the image's tail only after the loader
// ended still gets it, and with VFTDI_CLOSE_AFTER_READ (QEMU's serial port drops what it has
// not read at the close) sees the close only after that read, however short the loader's end.
TEST(Download, TailReachesABoardThatReadsItAfterTheEnd)
{
    const size_t size = 1024, tail = 100;
    Scratch s;
    std::string img = s.image("a.bin", size);
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, size - tail));
    Options o;
    o.env = {"VFTDI_CLOSE_AFTER_READ=1"};
    double t0 = now_s();
    Result r = run_loader(s, {L, "libftdi", img, "0x80000000", "0x1ff", "-b", "115200"}, o);
    double took = now_s() - t0;
    t.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(took, 5.0) << "the loader's end waited for the board";
    sleep_ms(600);
    EXPECT_FALSE(b.hung_up()) << "closed before the board read the tail";
    Bytes rest = b.read(tail, 2000);
    br.image.insert(br.image.end(), rest.begin(), rest.end());
    EXPECT_EQ(br.image, pattern(size));
    EXPECT_TRUE(b.read(1, 3000).empty());
    EXPECT_TRUE(b.eof);
}

TEST(Link, OpenFailures)
{
    struct Case {
        std::vector<std::string> env;
        std::string baud, text;
    };
    std::vector<Case> cases = {
        {{"VFTDI_FAULT=busses"}, "9600", open_failed(lib.bus_scan)},
        {{"VFTDI_FAULT=devices"}, "9600", open_failed(lib.devices)},
        {{"VFTDI_FAULT=open"}, "9600", open_failed(lib.open)},
        {{"VFTDI_FAULT=claim"}, "9600", open_failed(lib.claim)},
        {{"VFTDI_FAULT=reset"}, "9600", open_failed(lib.reset)},
        {{"VFTDI_FAULT=baud"}, "9600", open_failed(lib.first_baud)},
        {{"VFTDI_FAULT=perm"}, "9600", open_failed(lib.perm)},
        {{"VFTDI_FAULT=baud-later"}, "19200", baud_failed(lib.later_baud)},
        {{}, "0", baud_failed(lib.silly_baud)},
        {{}, "-9600", baud_failed(lib.silly_baud)},
        {{}, "4000000", baud_failed(lib.unsupported_baud)},
    };
    if (lib.close)
        cases.push_back({{"VFTDI_FAULT=close"}, "9600", open_failed(lib.close)});
    for (auto &c : cases) {
        Scratch s;
        Options o;
        o.env = c.env;
        Result r = run_loader(s, {L, "libftdi", s.image("a.bin", 4), "0", "0", "-b", c.baud}, o);
        EXPECT_EQ(r.out, banner + c.text);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
    }
}

TEST(Link, BaudRateReachesTheAdapter)
{
    for (auto [baud, actual] : {std::pair{"115200", "115385"},
                                {"921600", "923077"},
                                {"3000000", "3000000"},
                                {"300", "300"}}) {
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, ack, 2));
        Result r = run_loader(s, {L, "libftdi", s.image("a.bin", 2), "0", "0", "-b", baud});
        t.join();
        EXPECT_EQ(r.status, 0);
        std::string log = s.read_log();
        EXPECT_NE(log.find(std::string("baud ") + actual), std::string::npos) << log;
        EXPECT_EQ(br.image, pattern(2));
    }
}

TEST(Link, FirstOfTwoAdaptersIsUsed)
{
    Scratch s;
    Line first = Line::listen(s.line()), second = Line::listen(s.path("line2"));
    BoardRun br;
    std::thread t(receiver(first, br, ack, 8));
    Options o;
    o.env = {"VFTDI_DEVICES=2", "VFTDI_SOCKET2=" + s.path("line2")};
    Result r = run_loader(s, {L, "libftdi", s.image("a.bin", 8), "0", "0"}, o);
    t.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(br.image, pattern(8));
    EXPECT_FALSE(second.accept(0));
}

} // namespace

namespace
{

// Progress goes to the standard error only when that is a terminal, and is gone before "done".
TEST(Progress, OnATerminalOnly)
{
    Scratch s;
    Pty err;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 2048));
    Options o;
    o.stderr_fd = err.slave;
    Result r =
        run_loader(s, {LOADER_BIN, "libftdi", s.image("a.bin", 2048), "0", "0", "-b", "19200"}, o);
    t.join();
    EXPECT_EQ(r.out, report(19200, "0x00", 2048, 0) + ack_dump + upload_done + end_line);
    EXPECT_EQ(br.image, pattern(2048));
    std::string shown = err.screen(1 << 16, 500);
    // Each redraw starts at the line's start and clears what a longer one left.
    std::regex line(
        R"((\r *\d+%  \d+ of 2048 bytes  \d+\.\d KiB/s  \d+:\d\d left\x1b\[K)+\r\x1b\[K)");
    EXPECT_TRUE(std::regex_match(shown, line)) << shown;
    EXPECT_NE(shown.find("100%  2048 of 2048 bytes"), std::string::npos) << shown;
    EXPECT_GE(std::count(shown.begin(), shown.end(), '%'), 5) << "not redrawn while it went out";
}

} // namespace
