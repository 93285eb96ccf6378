// The virtual FT232R adapter under the real libftdi 1.x (preloaded by the test's environment):
// the libusb 1.0 side, with the codes and texts that libftdi 1.x reports.
#include <ftdi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "fixture.h"

namespace
{

TEST(Adapter1, LibftdiDetectsAnFt232r)
{
    Scratch s;
    setenv("VFTDI_SOCKET", s.path("line").c_str(), 1);
    setenv("VFTDI_LOG", s.path("vftdi.log").c_str(), 1);
    Line far = Line::listen(s.path("line"));
    ftdi_context c;
    ASSERT_EQ(ftdi_init(&c), 0);
    ASSERT_EQ(ftdi_usb_open(&c, 0x0403, 0x6001), 0) << ftdi_get_error_string(&c);
    EXPECT_EQ(c.type, TYPE_R);
    EXPECT_EQ(c.max_packet_size, 64u);
    EXPECT_TRUE(far.accept(2000));
    // Probe, then the real open: claim, reset (libftdi 1.x sends port A's index), 9600 baud.
    std::string log = slurp(s.path("vftdi.log"));
    for (const char *e : {"dev1 open\n", "dev1 close\n", "dev1 detach 0: No data available\n",
                          "dev1 claim 0\n", "control 0x40 0x00 0x0000 0x0001 reset sio\n",
                          "control 0x40 0x03 0x4138 0x0000 baud 9600\n"})
        EXPECT_NE(log.find(e), std::string::npos) << e << log;
    EXPECT_EQ(ftdi_usb_close(&c), 0);
    ftdi_deinit(&c);
}

} // namespace
