// What the virtual adapter's tests share under libftdi 0.20 (vftdi) and 1.x (vftdi1): a
// libftdi context, the fixture that points the adapter at a scratch line and log, the open
// fault test (each instantiates it with its own table), a write that a signal handler cuts
// short, and the tests whose every line holds for both. Each build compiles one of the two
// tests, against the ftdi.h of the libftdi it links.
#pragma once

#include <ftdi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>

#include <ostream>
#include <string>

#include "common.h"

// One libftdi context; closed and released whatever the test left behind.
struct Ftdi {
    ftdi_context c;
    Ftdi()
    {
        ftdi_init(&c);
    }
    ~Ftdi()
    {
        if (c.usb_dev)
            ftdi_usb_close(&c);
        ftdi_deinit(&c);
    }
    int open()
    {
        return ftdi_usb_open(&c, 0x0403, 0x6001);
    }
    std::string error()
    {
        return ftdi_get_error_string(&c);
    }
    // The cast serves libftdi 0.20, whose write takes a non-const buffer.
    int write(const Bytes &b)
    {
        return ftdi_write_data(&c, (unsigned char *)b.data(), (int)b.size());
    }
    // Reads until n bytes came or a read brought nothing for ms; stops at a failure.
    Bytes read_all(size_t n, int ms, int chunk = 512)
    {
        Bytes got;
        double quiet_since = now_s();
        while (got.size() < n && now_s() - quiet_since < ms / 1000.0) {
            unsigned char buf[4096];
            int r = ftdi_read_data(&c, buf, chunk);
            if (r < 0)
                break;
            if (r > 0)
                quiet_since = now_s();
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
};

// The adapter's line and log in a scratch folder, every other setting of it cleared.
class Adapter : public testing::Test
{
  protected:
    Scratch s;
    std::string line = s.path("line"), log = s.path("vftdi.log");

    void SetUp() override
    {
        for (const char *v : {"VFTDI_DEVICES", "VFTDI_SOCKET", "VFTDI_SOCKET2", "VFTDI_FAULT",
                              "VFTDI_UNPLUG_AFTER_BYTES", "VFTDI_UNPLUG_AFTER_MS"})
            unsetenv(v);
        setenv("VFTDI_SOCKET", line.c_str(), 1);
        setenv("VFTDI_LOG", log.c_str(), 1);
    }
    std::string log_text() const
    {
        return slurp(log);
    }
    bool logged(const std::string &what) const
    {
        return log_text().find(what) != std::string::npos;
    }
    // Opens f with far listening on the line, sets baud (0 keeps the library's 9600) and
    // takes far's connection; fails at the first step that does.
    testing::AssertionResult open_linked(Ftdi &f, Line &far, int baud = 0)
    {
        if (f.open() != 0)
            return testing::AssertionFailure() << "open: " << f.error();
        if (baud && ftdi_set_baudrate(&f.c, baud) != 0)
            return testing::AssertionFailure() << "baud " << baud << ": " << f.error();
        if (!far.accept(2000))
            return testing::AssertionFailure() << "the far end got no connection";
        return testing::AssertionSuccess();
    }
};

// A fault set before the open, and the code and text libftdi then reports.
struct FaultCase {
    const char *fault;
    int code;
    const char *text;
};
inline void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << '"' << c.fault << '"';
}

class OpenFault : public Adapter, public testing::WithParamInterface<FaultCase>
{
};

TEST_P(OpenFault, ReportedByTheLibrary)
{
    setenv("VFTDI_FAULT", GetParam().fault, 1);
    Ftdi f;
    EXPECT_EQ(f.open(), GetParam().code);
    EXPECT_EQ(f.error(), GetParam().text);
    EXPECT_EQ(f.c.usb_dev, nullptr); // the library closed what it opened
}

inline Ftdi *closing;
inline void close_from_handler(int)
{
    ftdi_usb_close(&closing->c);
}

// Writes data while a SIGALRM handler closes f 0.1 s into the write; returns the write's result.
inline int write_closed_midway(Ftdi &f, const Bytes &data)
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
