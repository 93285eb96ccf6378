// The download handshake and the upload, on the built loader over the virtual adapter.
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

TEST(Download, Answers)
{
    for (const Answer &c : answers) {
        Scratch s;
        std::string img = s.image("a.bin", answer_image);
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(answering(b, br, c));
        Result r = run_loader(s, {L, "libftdi", img, "0x100", "0x2"});
        t.join();
        expect_answered(c, r, br);
    }
}

TEST(Download, TimeoutWithoutDumpLine)
{
    // A board that takes the frame and stays silent, a short answer, and no far end at all.
    for (const Bytes &answer : {Bytes{}, bytes("ACK")}) {
        Scratch s;
        std::string img = s.image("a.bin", 4);
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, answer, 0));
        Result r = run_loader(s, {L, "libftdi", img, "0", "0"});
        t.join();
        EXPECT_EQ(r.out, report(9600, "0x00", 4, 0) + timeout_end);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(br.frame.size(), 16u);
        EXPECT_GT(r.seconds, 2.9);
    }
    Scratch s;
    Result r = run_loader(s, {L, "libftdi", s.image("a.bin", 4), "0", "0"});
    EXPECT_EQ(r.out, report(9600, "0x00", 4, 0) + timeout_end);
    EXPECT_EQ(r.status, 1);
}

TEST(Download, EmptyImage)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 1));
    Result r = run_loader(s, {L, "libftdi", s.file("empty.bin", ""), "0x10", "0x1"});
    t.join();
    EXPECT_EQ(hex(br.frame), "44 4C 00 00 00 10 AA 00 00 00 00 AA AA AA AA 43");
    EXPECT_TRUE(br.image.empty());
    EXPECT_EQ(r.out, report(9600, "0x01", 0, 0x10) + ack_dump + upload_done + end_line);
    EXPECT_EQ(r.status, 0);
}

// One 4096-byte transfer needs 8.5 s at 4800 baud, past the library's 5 s limit.
TEST(Download, SlowLineLosesNothing)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 6144));
    Result r = run_loader(s, {L, "libftdi", s.image("a.bin", 6144), "0", "0", "-b", "4800"});
    t.join();
    EXPECT_EQ(br.image.size(), 6144u);
    EXPECT_EQ(br.image, pattern(6144));
    EXPECT_EQ(r.out, report(4800, "0x00", 6144, 0) + ack_dump + upload_done + end_line);
    EXPECT_EQ(r.status, 0);
}

TEST(Download, UnplugMidUploadIsReported)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 20000));
    Options o;
    o.env = {"VFTDI_UNPLUG_AFTER_BYTES=5016"}; // the frame and 5000 image bytes
    Result r = run_loader(s, {L, "libftdi", s.image("a.bin", 20000), "0", "0", "-b", "921600"}, o);
    t.join();
    std::string head = report(921600, "0x00", 20000, 0) + ack_dump;
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    int code = 0, end = 0;
    const char *rest = r.out.c_str() + head.size();
    ASSERT_EQ(sscanf(rest, "failed (%d)%n", &code, &end), 1) << r.out;
    EXPECT_EQ(std::string(rest + end), end_line);
    EXPECT_TRUE(unplugged_write(lib, code, 4096)) << code;
    EXPECT_EQ(r.status, 1);
    EXPECT_LE(br.image.size(), 5000u);
}

TEST(Link, OpenFailures)
{
    struct Case {
        std::vector<std::string> env;
        std::string baud, text;
    };
    std::vector<Case> cases = {
        {{"VFTDI_DEVICES=0"}, "9600", open_failed(lib.not_found)},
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

// The adapter pulled out at the other stages: no crash or hang, the outcome as the stage
// defines it (mid-upload and in the terminal mode have tests of their own).
TEST(Unplug, DuringTheOpenAndTheWait)
{
    {
        Scratch s;
        Options o;
        o.env = {"VFTDI_UNPLUG_AFTER_MS=0"};
        Result r = run_loader(s, {LOADER_BIN, "libftdi", s.image("a.bin", 8), "0", "0"}, o);
        std::string head = open_failed(""); // whatever the library's code and text
        head = banner + head.substr(0, head.size() - 1);
        EXPECT_EQ(r.out.substr(0, head.size()), head);
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(r.status, 255);
    }
    {
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, Bytes{}, 0)); // takes the frame, never answers
        Options o;
        o.env = {"VFTDI_UNPLUG_AFTER_MS=300"};
        Result r = run_loader(s, {LOADER_BIN, "libftdi", s.image("a.bin", 8), "0", "0"}, o);
        t.join();
        EXPECT_EQ(hex(br.frame).size(), 47u);
        EXPECT_EQ(r.out, report(9600, "0x00", 8, 0) + timeout_end);
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(r.seconds, 4.0);
    }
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
