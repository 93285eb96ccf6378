// The virtual adapter's tests written once for libftdi 0.20 and 1.x: compiled into each
// library's test, which instantiates the parameterised ones with its own table of codes.
#include <ftdi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>

#include <string>

#include "vftdi_fixture.h"

namespace
{

Ftdi *closing;
void close_from_handler(int)
{
    ftdi_usb_close(&closing->c);
}

// Writes data while a SIGALRM handler closes f 0.1 s into the write; returns the write's result.
int write_closed_midway(Ftdi &f, const Bytes &data)
{
    closing = &f;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = close_from_handler;
    sigaction(SIGALRM, &sa, &old);
    itimerval it{};
    it.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &it, nullptr);
    int r = f.write(data);
    sigaction(SIGALRM, &old, nullptr);
    return r;
}

} // namespace

TEST_P(OpenFault, ReportedByTheLibrary)
{
    setenv("VFTDI_FAULT", GetParam().fault, 1);
    Ftdi f;
    EXPECT_EQ(f.open(), GetParam().code);
    EXPECT_EQ(f.error(), GetParam().text);
    EXPECT_EQ(f.c.usb_dev, nullptr); // the library closed what it opened
}

TEST_P(Libftdi, DetectsAnFt232r)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    EXPECT_EQ(f.c.type, TYPE_R);
    EXPECT_EQ(f.c.max_packet_size, 64u);
    EXPECT_TRUE(far.accept(2000));
    for (const char *e : GetParam().open_log)
        EXPECT_TRUE(logged(e)) << e << "\n" << log_text();
    ASSERT_EQ(ftdi_usb_close(&f.c), 0);
    EXPECT_TRUE(logged("dev1 release 0\n"));
    EXPECT_TRUE(logged("dev1 close\n"));
}

TEST_P(Libftdi, FaultsAfterTheOpen)
{
    setenv("VFTDI_FAULT", "baud-later,write,read,strings", 1);
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    EXPECT_EQ(ftdi_set_baudrate(&f.c, 115200), -2);
    EXPECT_EQ(f.error(), "Setting new baudrate failed");
    EXPECT_EQ(f.write(bytes("x")), GetParam().write_fault);
    EXPECT_EQ(f.error(), "usb bulk write failed");
    unsigned char buf[64];
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), GetParam().read_fault);
    EXPECT_EQ(f.error(), "usb bulk read failed");
    ftdi_usb_close(&f.c);
    EXPECT_EQ(ftdi_usb_open_desc(&f.c, 0x0403, 0x6001, "FT232R USB UART", nullptr), -8);
    EXPECT_EQ(f.error(), "unable to fetch product description");
}

TEST_P(Libftdi, HandlerClosingTheDeviceDuringAWrite)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far));
    // 4.3 s of line at 9600 baud: the handler closes the device 0.1 s into it.
    int r = write_closed_midway(f, pattern(4096));
    EXPECT_EQ(r, GetParam().closed_write);
    EXPECT_EQ(f.c.usb_dev, nullptr);
    Bytes got = far.read(4096, 2000);
    EXPECT_TRUE(far.eof);
    EXPECT_LT(got.size(), 4096u);
    EXPECT_TRUE(logged("dev1 close\n"));
}

// What holds to the letter under both libraries.
TEST_F(Adapter, NoDeviceIsNotFound)
{
    setenv("VFTDI_DEVICES", "0", 1);
    Ftdi f;
    EXPECT_EQ(f.open(), -3);
    EXPECT_EQ(f.error(), "device not found");
}

TEST_F(Adapter, TwoDevicesTheFirstIsUsed)
{
    setenv("VFTDI_DEVICES", "2", 1);
    std::string line2 = s.path("line2");
    setenv("VFTDI_SOCKET2", line2.c_str(), 1);
    Line far1 = Line::listen(line), far2 = Line::listen(line2);
    {
        Ftdi f;
        ASSERT_EQ(f.open(), 0) << f.error();
        ASSERT_TRUE(far1.accept(2000));
        EXPECT_EQ(f.write(bytes("one")), 3);
        EXPECT_EQ(far1.read(3, 2000), bytes("one"));
        EXPECT_FALSE(far2.accept(0)); // never opened: its line never connected
        EXPECT_FALSE(logged("dev2 open"));
    }
    // The second is there all the same.
    Ftdi f;
    ASSERT_EQ(ftdi_usb_open_desc_index(&f.c, 0x0403, 0x6001, nullptr, nullptr, 1), 0);
    ASSERT_TRUE(far2.accept(2000));
    EXPECT_EQ(f.write(bytes("two")), 3);
    EXPECT_EQ(far2.read(3, 2000), bytes("two"));
    EXPECT_TRUE(logged("dev2 claim 0"));
}
