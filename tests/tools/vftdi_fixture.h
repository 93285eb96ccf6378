// What the virtual adapter's tests share under libftdi 0.20 (vftdi) and 1.x (vftdi1): a
// libftdi context, the fixture that points the adapter at a scratch line and log, and the
// parameters of the tests written once for both (vftdi_both_test.cpp), which each library's
// test instantiates with its own table. Each build compiles one library's test, against the
// ftdi.h of the libftdi it links.
#pragma once

#include <ftdi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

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
        for (const char *v : {"VFTDI_DEVICES", "VFTDI_SOCKET", "VFTDI_FAULT",
                              "VFTDI_UNPLUG_AFTER_BYTES", "VFTDI_UNPLUG_AFTER_MS"})
            unsetenv(v);
        for (int n = 1; n <= 8; n++)
            for (const char *v : {"VFTDI_SOCKET", "VFTDI_SERIAL", "VFTDI_PORT", "VFTDI_ADDRESS", "VFTDI_PRODUCT"})
                unsetenv((v + std::to_string(n)).c_str());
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

// What the two libraries make of the same adapter in the tests written once for both
// (vftdi_both_test.cpp); each library's test has its own row.
struct LibraryCodes {
    const char *name;                   // in the test names
    std::vector<const char *> open_log; // lines of the probe and the open, in the adapter's log
    int write_fault, read_fault;        // a write and a read that the adapter fails
    int closed_write;                   // a write that a signal handler's close cuts short
};
inline void PrintTo(const LibraryCodes &c, std::ostream *os)
{
    *os << c.name;
}
inline std::string library_name(const testing::TestParamInfo<LibraryCodes> &i)
{
    return i.param.name;
}

class Libftdi : public Adapter, public testing::WithParamInterface<LibraryCodes>
{
};
