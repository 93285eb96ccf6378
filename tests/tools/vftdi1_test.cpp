// The virtual FT232R adapter under the real libftdi 1.x (preloaded by the test's environment):
// the libusb 1.0 side, with the codes and texts that libftdi 1.x then reports.
#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <stdlib.h>
#include <sys/time.h>

#include <string>
#include <thread>

#include "vftdi_fixture.h"

namespace
{

class Adapter1 : public Adapter
{
};

// The probe, then the real open: claim, reset (libftdi 1.x sends port A's index), 9600 baud.
// libftdi 1.x turns every failed write transfer into -1 and hands a read's libusb code on.
const LibraryCodes codes = {
    "libftdi1",
    {"dev1 open\n", "dev1 close\n", "dev1 detach 0: No data available\n", "dev1 claim 0\n",
     "control 0x40 0x00 0x0000 0x0001 reset sio\n", "control 0x40 0x03 0x4138 0x0000 baud 9600\n"},
    -1,
    LIBUSB_ERROR_IO,
    -1,
};
INSTANTIATE_TEST_SUITE_P(Table, Libftdi, testing::Values(codes), library_name);

TEST_F(Adapter1, DescriptorStringsAndAddress)
{
    Ftdi f;
    ftdi_device_list *list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(&f.c, &list, 0x0403, 0x6001), 1);
    EXPECT_EQ(libusb_get_bus_number(list->dev), 1);
    EXPECT_EQ(libusb_get_device_address(list->dev), 2);
    char maker[64], product[64], serial[64];
    ASSERT_EQ(ftdi_usb_get_strings(&f.c, list->dev, maker, sizeof maker, product, sizeof product,
                                   serial, sizeof serial),
              0)
        << f.error();
    EXPECT_STREQ(maker, "FTDI");
    EXPECT_STREQ(product, "FT232R USB UART");
    EXPECT_STREQ(serial, "VFTDI001");
    ftdi_list_free(&list);
    EXPECT_EQ(ftdi_usb_open_desc(&f.c, 0x0403, 0x6001, "FT232R USB UART", "VFTDI001"), 0);
    ftdi_usb_close(&f.c);
    EXPECT_EQ(ftdi_usb_open_desc(&f.c, 0x0403, 0x6001, nullptr, "nosuch"), -3);
    EXPECT_EQ(ftdi_usb_open_string(&f.c, "d:001/002"), 0) << f.error();
}

TEST_F(Adapter1, BaudRatesAsLibftdi1EncodesThem)
{
    struct {
        int asked;
        const char *request;
    } cases[] = {{300, "0x2710 0x0000 baud 300"},
                 {115200, "0x001a 0x0000 baud 115385"},
                 {921600, "0x8003 0x0000 baud 923077"},
                 {2000000, "0x0001 0x0000 baud 2000000"},
                 {3000000, "0x0000 0x0000 baud 3000000"}};
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    for (auto &c : cases) {
        ASSERT_EQ(ftdi_set_baudrate(&f.c, c.asked), 0) << f.error();
        EXPECT_TRUE(logged(std::string("control 0x40 0x03 ") + c.request + "\n"))
            << c.request << "\n"
            << log_text();
    }
}

// Both bus scan faults fail libusb_get_device_list.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenFault,
    testing::Values(FaultCase{"busses", -12, "libusb_get_device_list() failed"},
                    FaultCase{"devices", -12, "libusb_get_device_list() failed"},
                    FaultCase{"open", -4, "usb_open() failed"},
                    FaultCase{"claim", -5,
                              "unable to claim usb device. Make sure the default FTDI driver is "
                              "not in use"},
                    FaultCase{"reset", -6, "ftdi_usb_reset failed"},
                    FaultCase{"baud", -7, "set baudrate failed"},
                    FaultCase{"perm", -8, "inappropriate permissions on device!"}));

TEST_F(Adapter1, FailingCloseGoesUnnoticed)
{
    // libusb_close returns nothing: the probe's close cannot fail the open.
    setenv("VFTDI_FAULT", "close", 1);
    Ftdi f;
    EXPECT_EQ(f.open(), 0) << f.error();
    EXPECT_TRUE(logged("dev1 close\n"));
}

// The strings fault as libusb 1.0 itself reports it (libftdi's -8 is in the tests for both).
TEST_F(Adapter1, StringsFaultOnTheDescriptor)
{
    setenv("VFTDI_FAULT", "strings", 1);
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    char text[64];
    EXPECT_EQ(libusb_get_string_descriptor_ascii(f.c.usb_dev, 2, (unsigned char *)text, 64),
              LIBUSB_ERROR_PIPE);
}

TEST_F(Adapter1, ReadsKeepTheSurplusAndIdleReadsReturnZero)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 921600));
    unsigned char buf[512];
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0);
    Bytes want = pattern(200);
    far.write(want);
    sleep_ms(100);
    ASSERT_EQ(ftdi_read_data(&f.c, buf, 64), 64);
    Bytes got(buf, buf + 64);
    ASSERT_EQ(ftdi_read_data(&f.c, buf, 512), 136);
    got.insert(got.end(), buf, buf + 136);
    EXPECT_EQ(got, want);
    EXPECT_EQ(ftdi_read_data(&f.c, buf, 512), 0);
}

TEST_F(Adapter1, TransferPastItsTimeLimit)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 4800));
    // 4096 bytes need 8.5 s at 4800 baud: a 1 s limit runs out; libusb 1.0 tells how many
    // bytes went all the same.
    Bytes data = pattern(4096);
    int moved = -1;
    EXPECT_EQ(libusb_bulk_transfer(f.c.usb_dev, 0x02, data.data(), 4096, &moved, 1000),
              LIBUSB_ERROR_TIMEOUT);
    EXPECT_GT(moved, 128);
    EXPECT_LT(moved, 4096);
    EXPECT_TRUE(
        logged("dev1 write 4096 failed -110 (timeout, " + std::to_string(moved) + " bytes moved)"))
        << log_text();
    EXPECT_EQ(far.read(4096, 1000), Bytes(data.begin(), data.begin() + moved));
    // libftdi turns any failed write transfer into -1.
    f.c.usb_write_timeout = 1000;
    EXPECT_EQ(f.write(data), -1);
    f.c.usb_write_timeout = 5000;
    far.read(4096, 1000);
    EXPECT_EQ(f.write(bytes("ok")), 2);
    EXPECT_EQ(far.read(2, 2000), bytes("ok"));
}

TEST_F(Adapter1, UnplugAfterBytes)
{
    setenv("VFTDI_UNPLUG_AFTER_BYTES", "100", 1);
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 115200));
    Bytes data = pattern(300);
    int moved = -1;
    EXPECT_EQ(libusb_bulk_transfer(f.c.usb_dev, 0x02, data.data(), 300, &moved, 5000),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(moved, 100);
    EXPECT_EQ(far.read(301, 3000), Bytes(data.begin(), data.begin() + 100));
    EXPECT_TRUE(far.eof);
    EXPECT_EQ(f.write(bytes("x")), -1);
    unsigned char buf[64];
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(ftdi_set_baudrate(&f.c, 9600), -2);
    EXPECT_EQ(ftdi_usb_close(&f.c), -1); // the release fails, the close does not
    Ftdi again;
    EXPECT_EQ(again.open(), 0) << again.error();
}

TEST_F(Adapter1, UnplugDuringTheOpen)
{
    // Gone right after the probe: the open proper finds no device.
    setenv("VFTDI_UNPLUG_AFTER_MS", "0", 1);
    Ftdi f;
    EXPECT_EQ(f.open(), -4);
    EXPECT_EQ(f.error(), "libusb_open() failed");
}

TEST_F(Adapter1, AsynchronousTransfers)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 921600));
    // A write of more than one transfer, resubmitted by libftdi until all is sent.
    Bytes data = pattern(10000);
    ftdi_transfer_control *tc = ftdi_write_data_submit(&f.c, data.data(), (int)data.size());
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(tc), 10000);
    EXPECT_EQ(far.read(10000, 2000), data);

    // A read: resubmitted while the chip has nothing, done once the bytes came.
    unsigned char buf[100];
    tc = ftdi_read_data_submit(&f.c, buf, 100);
    ASSERT_NE(tc, nullptr);
    std::thread target([&] {
        sleep_ms(100);
        far.write(pattern(100, 7));
    });
    EXPECT_EQ(ftdi_transfer_data_done(tc), 100);
    target.join();
    EXPECT_EQ(Bytes(buf, buf + 100), pattern(100, 7));

    // A read cancelled before it ran takes nothing from the chip.
    far.write(bytes("abc"));
    sleep_ms(50);
    tc = ftdi_read_data_submit(&f.c, buf, 100);
    ASSERT_NE(tc, nullptr);
    timeval to{0, 0};
    ftdi_transfer_data_cancel(tc, &to);
    EXPECT_EQ(f.read_all(3, 2000), bytes("abc"));
}

TEST_F(Adapter1, SubmitOnAnUnpluggedDeviceFails)
{
    setenv("VFTDI_UNPLUG_AFTER_BYTES", "0", 1);
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    EXPECT_EQ(f.write(bytes("x")), -1);
    libusb_transfer *t = libusb_alloc_transfer(0);
    unsigned char b = 0;
    libusb_fill_bulk_transfer(t, f.c.usb_dev, 0x02, &b, 1, nullptr, nullptr, 1000);
    EXPECT_EQ(libusb_submit_transfer(t), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_cancel_transfer(t), LIBUSB_ERROR_NOT_FOUND);
    libusb_free_transfer(t);
}

} // namespace
