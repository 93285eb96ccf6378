// The loader's end-to-end cases on the real Linux USB stack: the built loader and the real
// libftdi, libusb, usbfs, usbcore and ftdi_sio in a throw-away guest, over the FT232R gadget,
// with the board on the host at the far end of the gadget's line. The expected texts are
// those of the same cases on the virtual adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "answers.h"
#include "harness.h"
#include "library.h"
#include "texts.h"
#include "vm.h"

namespace
{

Vm *vm;
const std::string img = std::string(guest_dir) + "/a.bin";

GuestCase upload(size_t size, const std::string &baud)
{
    GuestCase c;
    c.images = {{"a.bin", size}};
    c.args = {"loader", "libftdi", img, "0x80000000", "0x43", "-b", baud};
    return c;
}

// 256 KiB at both rates, the board comparing every byte.
TEST(Guest, Upload256KiB)
{
    for (auto [baud, shown] : {std::pair{"921600", 921600}, {"115200", 115200}}) {
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, ack, 256 * 1024));
        GuestResult r = vm_run(vm, upload(256 * 1024, baud), s.line());
        t.join();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(hex(br.frame), "44 4C 80 00 00 00 AA 00 04 00 00 AA AA AA AA 43");
        EXPECT_EQ(br.image.size(), 256u * 1024) << baud;
        EXPECT_TRUE(br.image == pattern(256 * 1024)) << baud;
        EXPECT_EQ(r.out, report(shown, "0x43", 256 * 1024, 0x80000000) + ack_dump + upload_done +
                             end_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

GuestCase small(size_t size, std::vector<std::string> tail = {})
{
    GuestCase c;
    c.images = {{"a.bin", size}};
    c.args = {"loader", "libftdi", img, "0x100", "0x2"};
    c.args.insert(c.args.end(), tail.begin(), tail.end());
    return c;
}

TEST(Guest, Answers)
{
    for (const Answer &c : answers) {
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(answering(b, br, c));
        GuestResult r = vm_run(vm, small(answer_image), s.line());
        t.join();
        ASSERT_TRUE(r.ok) << c.name;
        expect_answered(c, r, br);
    }
}

TEST(Guest, Timeout)
{
    // A board that takes the frame and stays silent, a short answer, and no far end at all.
    for (const Bytes &answer : {Bytes{}, bytes("ACK")}) {
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, answer, 0));
        GuestResult r = vm_run(vm, small(4), s.line());
        t.join();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.out, report(9600, "0x02", 4, 0x100) + timeout_end);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(br.frame.size(), 16u);
        EXPECT_GT(r.ms, 2900);
    }
    GuestResult r = vm_run(vm, small(4), "");
    EXPECT_EQ(r.out, report(9600, "0x02", 4, 0x100) + timeout_end);
    EXPECT_EQ(r.status, 1);
}

TEST(Guest, EmptyImage)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 1));
    GuestResult r = vm_run(vm, small(0), s.line());
    t.join();
    EXPECT_EQ(hex(br.frame), "44 4C 00 00 01 00 AA 00 00 00 00 AA AA AA AA 43");
    EXPECT_TRUE(br.image.empty());
    EXPECT_EQ(r.out, report(9600, "0x02", 0, 0x100) + ack_dump + upload_done + end_line);
    EXPECT_EQ(r.status, 0);
}

// One 4096-byte transfer needs 8.5 s at 4800 baud, past the library's 5 s limit.
TEST(Guest, SlowLineLosesNothing)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 6144));
    GuestResult r = vm_run(vm, small(6144, {"-b", "4800"}), s.line());
    t.join();
    EXPECT_EQ(br.image, pattern(6144));
    EXPECT_EQ(r.out, report(4800, "0x02", 6144, 0x100) + ack_dump + upload_done + end_line);
    EXPECT_EQ(r.status, 0);
}

// ---- the terminal mode, on a pseudo-terminal in the guest ----
const size_t timage = 16;

GuestCase term(const std::string &pty, std::vector<std::string> steps, int baud = 115200)
{
    GuestCase c;
    c.images = {{"a.bin", timage}};
    c.args = {"loader", "libftdi", img, "0", "0", "-b", std::to_string(baud), "-t", "@PTY"};
    c.pty = pty;
    c.steps = {"raw"};
    c.steps.insert(c.steps.end(), steps.begin(), steps.end());
    return c;
}

std::string expected(const GuestResult &r, const std::string &middle = "", int baud = 115200)
{
    return report(baud, "0x00", timage, 0, r.pty) + ack_dump + upload_done + terminal_mode +
           middle + end_line;
}

// The board on the host: the handshake, then what the case does, then what it was sent.
struct Session {
    Scratch s;
    Line b = Line::listen(s.line());
    Bytes at_board;
    GuestResult r;
    // board acts once the loader's terminal is in raw mode, as on the virtual adapter.
    void run(
        const GuestCase &c, const std::function<void()> &board = [] {})
    {
        std::promise<void> raw;
        std::thread t([&] {
            if (!b.accept(20000) || b.read(16, 10000).size() != 16)
                return;
            b.write(std::string("ACK\0", 4));
            if (b.read(timage, 10000).size() != timage)
                return;
            if (raw.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready)
                board();
            at_board = b.read(1 << 20, 5000);
        });
        r = vm_run(vm, c, s.line(), [&](const std::string &m) {
            if (m == "raw")
                raw.set_value();
        });
        t.join();
        ASSERT_TRUE(r.ok);
    }
};

TEST(GuestTerminal, RawModeAndCtrlD)
{
    Session t;
    t.run(term("unusual", {"type hi\x03", "sleep 200", "type \x04"}));
    EXPECT_TRUE(t.r.raw_ok) << "raw mode is the saved settings less ICANON, ECHO, ECHOE, ISIG";
    EXPECT_TRUE(t.r.restored) << "the terminal was not restored";
    EXPECT_EQ(t.at_board, bytes("hi\x03")) << "CTRL+C passes; CTRL+D is not sent";
    EXPECT_EQ(t.r.out, expected(t.r));
    EXPECT_EQ(t.r.status, 0);
}

// The guest under TCG runs the loader many times slower than a real machine: at 115200, and
// now and then at 38400, the loader's pauses outlast the chip's 256-byte receive buffer and
// the chip drops bytes (the rates are in the benchmarks), so the burst here comes at 9600.
TEST(GuestTerminal, BoardToTerminal)
{
    Session t;
    Bytes p = pattern(2000);
    std::string burst(p.begin(), p.end());
    GuestCase c = term("opost", {"screen 2005 15000", "type \x04"}, 9600);
    if (getenv("VM_GADGET_VERBOSE"))
        c.gadget = {"--verbose"};
    t.run(c, [&] {
        t.b.write(std::string("ab\x04"
                              "cd"));
        t.b.write(burst);
    });
    EXPECT_EQ(t.r.screen.size(), 2005u) << "bytes were lost";
    EXPECT_TRUE(t.r.screen == "ab\x04"
                              "cd" +
                                  burst)
        << "a 0x04 from the board is an ordinary byte; "
           "the burst arrives unchanged and in order";
    EXPECT_EQ(t.r.out, expected(t.r, "", 9600));
    EXPECT_EQ(t.r.status, 0);
}

// The board streams numbered lines for 3 s with the line always busy, at the rate where the
// guest's loader keeps up (see above): every line arrives, in order, none twice.
TEST(GuestTerminal, FullRateStreamArrivesWhole)
{
    Session t;
    const int baud = 9600;
    std::string text = numbered_lines(size_t(baud / 10 * 3 / 81));
    GuestCase c =
        term("opost", {"screen " + std::to_string(text.size()) + " 15000", "type \x04"}, baud);
    t.run(c, [&] { stream_to(t.b, text, baud / 10.0, 0.1); });
    EXPECT_EQ(t.r.screen.size(), text.size()) << "bytes were lost";
    EXPECT_TRUE(t.r.screen == text) << "the stream arrived changed or out of order";
    EXPECT_EQ(t.r.out, expected(t.r, "", baud));
    EXPECT_EQ(t.r.status, 0);
}

TEST(GuestTerminal, PasteEndsAtCtrlD)
{
    Session t;
    t.run(term("plain", {"type abc\x04"
                         "def"}));
    EXPECT_EQ(t.at_board, bytes("abc"));
    EXPECT_EQ(t.r.out, expected(t.r));
    EXPECT_EQ(t.r.status, 0);
}

TEST(GuestTerminal, SigintRestores)
{
    Session t;
    t.run(term("unusual", {"type x", "sleep 300", "sigint"}));
    EXPECT_TRUE(t.r.restored);
    EXPECT_EQ(t.at_board, bytes("x"));
    EXPECT_EQ(t.r.out, expected(t.r));
    EXPECT_EQ(t.r.status, 0);
}

TEST(GuestTerminal, UnplugPrintsNothing)
{
    Session t;
    GuestCase c = term("plain", {"sleep 1000", "type lost", "sleep 300", "type \x04"});
    c.gadget = {"--unplug-ms", "600"};
    t.run(c);
    EXPECT_EQ(t.at_board, Bytes{});
    EXPECT_EQ(t.r.out, expected(t.r));
    EXPECT_EQ(t.r.status, 0);
}

// ---- the adapter pulled out, missing, or held by the kernel's driver ----
// Gone at the open's reset request: the text of the library's failed reset, as the virtual
// adapter's reset fault gives.
TEST(GuestUnplug, DuringTheOpen)
{
    GuestCase c = small(8);
    c.gadget = {"--unplug-ms", "0"}; // at the open's reset request
    GuestResult r = vm_run(vm, c, "");
    EXPECT_EQ(r.out, banner + open_failed(lib.reset));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
}

TEST(GuestUnplug, DuringTheWait)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, Bytes{}, 0)); // takes the frame, never answers
    GuestCase c = small(8);
    c.gadget = {"--unplug-ms", "300"};
    GuestResult r = vm_run(vm, c, s.line());
    t.join();
    EXPECT_EQ(br.frame.size(), 16u);
    EXPECT_EQ(r.out, report(9600, "0x02", 8, 0x100) + timeout_end);
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.ms, 6000);
}

TEST(GuestUnplug, MidUploadIsReported)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 20000));
    GuestCase c = small(20000, {"-b", "921600"});
    c.gadget = {"--unplug-bytes", "5016"}; // the frame and 5000 image bytes
    GuestResult r = vm_run(vm, c, s.line());
    t.join();
    std::string head = report(921600, "0x02", 20000, 0x100) + ack_dump;
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    int code = 0, end = 0;
    const char *rest = r.out.c_str() + head.size();
    ASSERT_EQ(sscanf(rest, "failed (%d)%n", &code, &end), 1) << r.out;
    EXPECT_EQ(std::string(rest, rest + end), upload_failed(code));
    EXPECT_EQ(std::string(rest + end), end_line);
    EXPECT_TRUE(unplugged_write(lib, code, 4096)) << code;
    printf("unplugged during the upload: failed (%d)\n", code);
    EXPECT_EQ(r.status, 1);
    EXPECT_LE(br.image.size(), 5000u);
    EXPECT_TRUE(std::equal(br.image.begin(), br.image.end(), pattern(20000).begin()));
}

TEST(GuestUnplug, NoAdapter)
{
    GuestCase c = small(8);
    c.adapter = false;
    GuestResult r = vm_run(vm, c, "");
    EXPECT_EQ(r.out, banner + open_failed(lib.not_found));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
}

// ftdi_sio holds the adapter as /dev/ttyUSB0 when the loader starts: the library detaches it.
TEST(GuestUnplug, KernelDriverBoundBeforeTheRun)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 40));
    GuestResult r = vm_run(vm, small(40), s.line());
    t.join();
    EXPECT_TRUE(r.tty_before) << "ftdi_sio had not bound the gadget";
    EXPECT_EQ(r.out, report(9600, "0x02", 40, 0x100) + ack_dump + upload_done + end_line);
    EXPECT_EQ(br.image, pattern(40));
    EXPECT_EQ(r.status, 0);
    printf("/dev/ttyUSB0 after the loader closed the adapter: %s\n",
           r.tty_after ? "back" : "gone (the kernel driver is not re-attached)");
}

// The gadget's receive buffer holds the chip's 256 bytes while nobody reads, and drops the
// rest of what the board sends, as the virtual adapter's does (its own test in tests/tools).
TEST(GuestAdapter, ReceiveBufferHoldsItsSize)
{
    Scratch s;
    Line b = Line::listen(s.line());
    Bytes sent = pattern(1000);
    std::thread t([&] {
        if (b.accept(30000) && b.read(1, 30000) == bytes("!"))
            b.write(sent);
        b.read(1, 30000); // until the line closes
    });
    GuestCase c;
    c.program = "/bin/ftdi-hold-read";
    c.args = {"ftdi-hold-read", "1500"};
    GuestResult r = vm_run(vm, c, s.line());
    t.join();
    ASSERT_TRUE(r.ok);
    std::string held(sent.begin(), sent.begin() + kFt232rRxBuffer);
    EXPECT_EQ(r.out,
              "held " + std::to_string(kFt232rRxBuffer) + " bytes: " + hex_word(held) + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST(GuestSignals, SigintDuringTheUpload)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 65536));
    GuestCase c = small(65536, {"-b", "115200"});
    c.steps = {"sleep 1500", "sigint"};
    GuestResult r = vm_run(vm, c, s.line());
    t.join();
    EXPECT_EQ(r.out, report(115200, "0x02", 65536, 0x100) + ack_dump + end_line);
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.ms, 4500) << "the run did not end soon after the signal";
    EXPECT_LT(br.image.size(), 65536u);
    EXPECT_TRUE(std::equal(br.image.begin(), br.image.end(), pattern(65536).begin()));
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    bool fault = false;
    vm = vm_get(&why, &fault);
    if (!vm && fault) {
        printf("failed: %s\n", why.c_str());
        return 1;
    }
    if (!vm) {
        printf("skipped: %s\n", why.c_str());
        return 77; // ctest's SKIP_RETURN_CODE
    }
    return RUN_ALL_TESTS();
}
