// The loader's end-to-end cases on the real Linux USB stack: the built loader and the real
// libftdi, libusb, usbfs, usbcore and ftdi_sio in a throw-away guest, over the FT232R gadget,
// with the board on the host at the far end of the gadget's line. The cases written once for
// both rigs are the rows of tests/loader/rig_cases.h (Guest/EndToEnd.Case/...); here are the
// guest's own.
#include <gtest/gtest.h>

#include <thread>

#include "answers.h"
#include "harness.h"
#include "library.h"
#include "rig_cases.h"
#include "texts.h"
#include "vm.h"

namespace
{

Vm *vm;

Rig &guest_rig()
{
    static GuestRig rig(vm);
    return rig;
}

} // namespace

Rig &test_rig()
{
    return guest_rig();
}

INSTANTIATE_TEST_SUITE_P(Guest, EndToEnd, testing::ValuesIn(rig_cases()), rig_case_name);

namespace
{

// 256 KiB at both rates, the board comparing every byte.
TEST(Guest, Upload256KiB)
{
    for (auto [baud, shown] : {std::pair{"921600", 921600}, {"115200", 115200}}) {
        Scratch s;
        Line b = Line::listen(s.line());
        BoardRun br;
        std::thread t(receiver(b, br, ack, 256 * 1024));
        GuestCase c;
        c.images = {{"a.bin", 256 * 1024}};
        c.args = {"libftdi", "@DIR/a.bin", "0x80000000", "0x43", "-b", baud};
        RigRun r = vm_run(vm, c, {s.line()});
        t.join();
        ASSERT_TRUE(r.ok) << r.fault;
        EXPECT_EQ(hex(br.frame), "44 4C 80 00 00 00 AA 00 04 00 00 AA AA AA AA 43");
        EXPECT_EQ(br.image.size(), 256u * 1024) << baud;
        EXPECT_TRUE(br.image == pattern(256 * 1024)) << baud;
        EXPECT_EQ(r.out, report(shown, "0x43", 256 * 1024, 0x80000000) + ack_dump + upload_done +
                             end_line);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// A step the runner does not know fails the case; nothing runs.
TEST(Guest, UnknownStepFailsTheCase)
{
    Scratch s;
    GuestCase c;
    c.args = {"libftdi", "@DIR/a.bin", "0", "0"};
    c.steps = {"sleep 10", "frobnicate"};
    RigRun r = vm_run(vm, c, {s.line()});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault, "unknown step 'frobnicate'");
    EXPECT_EQ(r.status, -1);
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
    c.args = {"1500"};
    RigRun r = vm_run(vm, c, {s.line()});
    t.join();
    ASSERT_TRUE(r.ok) << r.fault;
    std::string held(sent.begin(), sent.begin() + kFt232rRxBuffer);
    EXPECT_EQ(r.out,
              "held " + std::to_string(kFt232rRxBuffer) + " bytes: " + hex_word(held) + "\n");
    EXPECT_EQ(r.status, 0);
}

// The README's way back to the kernel's driver where the loader leaves it detached (libftdi
// 0.20): bind its interface by hand.
TEST(GuestAdapter, BindingByHandBringsTheTtyBack)
{
    Scratch s;
    Line b = Line::listen(s.line());
    BoardRun br;
    std::thread t(receiver(b, br, ack, 40));
    GuestCase c;
    c.images = {{"a.bin", 40}};
    c.program = "/bin/sh";
    c.args = {"-c",
              "loader libftdi @DIR/a.bin 0x100 0x2 && { test -e /dev/ttyUSB0 || echo gone; } && "
              "echo 1-1:1.0 >/sys/bus/usb/drivers/ftdi_sio/bind"};
    RigRun r = vm_run(vm, c, {s.line()});
    t.join();
    ASSERT_TRUE(r.ok) << r.fault;
    EXPECT_EQ(br.image, pattern(40));
    std::string upload = report(9600, "0x02", 40, 0x100) + ack_dump + upload_done + end_line;
    // With libftdi 1.x the driver is back already, and the bind is refused as a second one.
    EXPECT_EQ(r.out, upload + (lib.gives_back_tty ? "" : "gone\n"));
    ASSERT_EQ(r.kernel_tty_after.size(), 1u);
    EXPECT_TRUE(r.kernel_tty_after[0]) << r.err;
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
