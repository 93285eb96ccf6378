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
