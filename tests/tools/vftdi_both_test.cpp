// The virtual adapter's tests written once for libftdi 0.20 and 1.x: compiled into each
// library's test, which instantiates the parameterised ones with its own table of codes.
#include <errno.h>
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

// Adapters with serial numbers and port paths on two buses: listed bus by bus, each found by
// its bus and device number, and shown in sysfs under its port path.
TEST_F(Adapter, SeveralAdaptersOnTwoBuses)
{
    std::string lines[3] = {line, s.path("line2"), s.path("line3")};
    setenv("VFTDI_DEVICES", "3", 1);
    setenv("VFTDI_SOCKET2", lines[1].c_str(), 1);
    setenv("VFTDI_SOCKET3", lines[2].c_str(), 1);
    setenv("VFTDI_SERIAL2", "SECOND", 1);
    setenv("VFTDI_PORT2", "2-1.4", 1);
    setenv("VFTDI_ADDRESS2", "12", 1);
    setenv("VFTDI_PORT3", "1-01", 1); // not a port path: the default 1-3 stays
    {
        Ftdi f;
        ftdi_device_list *list = nullptr;
        ASSERT_EQ(ftdi_usb_find_all(&f.c, &list, 0x0403, 0x6001), 3);
        std::vector<std::string> serials;
        for (ftdi_device_list *l = list; l; l = l->next) {
            char serial[64] = "";
            EXPECT_EQ(
                ftdi_usb_get_strings(&f.c, l->dev, nullptr, 0, nullptr, 0, serial, sizeof serial),
                0)
                << f.error();
            serials.push_back(serial);
        }
        ftdi_list_free(&list);
        EXPECT_EQ(serials, (std::vector<std::string>{"VFTDI001", "VFTDI003", "SECOND"}));
    }
    EXPECT_TRUE(logged("dev3 port '1-01' ignored: not a port path"));

    Line far2 = Line::listen(lines[1]);
    Ftdi f;
    ASSERT_EQ(ftdi_usb_open_string(&f.c, "d:002/012"), 0) << f.error();
    ASSERT_TRUE(far2.accept(2000));
    EXPECT_EQ(f.write(bytes("two")), 3);
    EXPECT_EQ(far2.read(3, 2000), bytes("two"));

    struct {
        const char *path, *text; // nullptr: no such file
    } files[] = {
        {"/sys/bus/usb/devices/2-1.4/busnum", "2\n"},
        {"/sys/bus/usb/devices/2-1.4/devnum", "12\n"},
        {"/sys/bus/usb/devices/2-1.4/idVendor", "0403\n"},
        {"/sys/bus/usb/devices/2-1.4/idProduct", "6001\n"},
        {"/sys/bus/usb/devices/2-1.4/serial", "SECOND\n"},
        {"/sys/bus/usb/devices/1-3/serial", "VFTDI003\n"},
        {"/sys/bus/usb/devices/1-2/busnum", nullptr}, // adapter 2 is elsewhere
        {"/sys/bus/usb/devices/2-1.4/speed", nullptr},
        {"/sys/bus/usb/devices/usb1/busnum", nullptr}, // the only devices are the adapters
    };
    for (const auto &c : files) {
        SCOPED_TRACE(c.path);
        errno = 0;
        FILE *fp = fopen(c.path, "r");
        EXPECT_EQ(fp != nullptr, c.text != nullptr);
        if (!fp) {
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        char b[64] = "";
        EXPECT_EQ(std::string(fgets(b, sizeof b, fp) ? b : ""), c.text);
        fclose(fp);
    }
    FILE *elsewhere = fopen("/proc/self/stat", "r"); // the C library's own
    EXPECT_NE(elsewhere, nullptr);
    if (elsewhere)
        fclose(elsewhere);
}
