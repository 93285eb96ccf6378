// The loader's end-to-end cases on the real Linux USB stack: the built loader and the real
// libftdi, libusb, usbfs, usbcore and ftdi_sio in a throw-away guest, over the FT232R gadget,
// with the board on the host at the far end of the gadget's line. The expected texts are
// those of the same cases on the virtual adapter.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "library.h"
#include "vm.h"

namespace
{

Vm *vm;
const Bytes ack = bytes(std::string("ACK\0", 4));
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
        EXPECT_EQ(r.out, report(shown, "0x43", 256 * 1024, 0x80000000) + ack_dump + "done\n\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

struct Answer {
    const char *name;
    Bytes answer;
    size_t piece;
    int gap_ms;
    std::string dump; // the loader's dump line
    bool accepted;
};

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
    const std::string refused = "\ninvalid response\n\n\n";
    const Answer cases[] = {
        {"one read", ack, 0, 0, "dl |0x41|0x43|0x4b|0x00|", true},
        {"a byte a read", ack, 1, 40, "dl |0x41|0x43|0x4b|0x00|", true},
        {"AC then K NUL", ack, 2, 40, "dl |0x41|0x43|0x4b|0x00|", true},
        {"more than four", bytes(std::string("ACK\0XYZ", 7)), 0, 0, "dl |0x41|0x43|0x4b|0x00|", true},
        {"ACK then X", bytes("ACKX"), 0, 0, "dl |0x41|0x43|0x4b|0x58|", false},
        {"lower case", bytes(std::string("ack\0", 4)), 0, 0, "dl |0x61|0x63|0x6b|0x00|", false},
        {"NAK", bytes(std::string("NAK\0", 4)), 0, 0, "dl |0x4e|0x41|0x4b|0x00|", false},
    };
    for (auto &c : cases) {
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, c.answer, c.accepted ? 40 : 0, c.piece, c.gap_ms));
        GuestResult r = vm_run(vm, small(40), s.line());
        t.join();
        ASSERT_TRUE(r.ok);
        std::string head = report(9600, "0x02", 40, 0x100) + c.dump + "\n";
        if (c.accepted) {
            EXPECT_EQ(r.out, head + " \nuploading data... done\n\n") << c.name;
            EXPECT_EQ(r.status, 0) << c.name;
            EXPECT_EQ(br.image, pattern(40)) << c.name;
        } else {
            EXPECT_EQ(r.out, head + refused) << c.name;
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_TRUE(br.image.empty()) << c.name;
        }
        EXPECT_EQ(r.err, "") << c.name;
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
        EXPECT_EQ(r.out, report(9600, "0x02", 4, 0x100) + "\ntimeout\n\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(br.frame.size(), 16u);
        EXPECT_GT(r.ms, 2900);
    }
    GuestResult r = vm_run(vm, small(4), "");
    EXPECT_EQ(r.out, report(9600, "0x02", 4, 0x100) + "\ntimeout\n\n");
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
    EXPECT_EQ(r.out, report(9600, "0x02", 0, 0x100) + ack_dump + "done\n\n");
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
    EXPECT_EQ(r.out, report(4800, "0x02", 6144, 0x100) + ack_dump + "done\n\n");
    EXPECT_EQ(r.status, 0);
}

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::string why;
    vm = vm_get(&why);
    if (!vm) {
        printf("skipped: %s\n", why.c_str());
        return 77; // ctest's SKIP_RETURN_CODE
    }
    return RUN_ALL_TESTS();
}
