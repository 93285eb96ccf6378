// The loader's own texts as its output carries them, byte for byte, for the tests and the
// command line model of the fuzzer; the library's codes and texts within them are in
// library.h, the banner and the run report in harness.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "library.h"

// The command line.
inline std::string usage_text(const std::string &program) // the name as invoked
{
    return "usage: " + program + " DEV *.bin 0xXXXXXXXX 0xXX [-b baudrate] [-t tty]\n";
}
inline const std::string version_prefix = "UNIX "; // then the build date, "Mar 11 2012"
inline const std::string dev_ignored = "DEV ignored [libftdi version]\n";

// The image file's faults, in the order the loader tests for them; each message goes to the
// standard error.
enum class ImageFault { missing, stat, not_regular, too_large, open, read };
inline std::string image_error(ImageFault f, const std::string &path)
{
    const std::string q = "'" + path + "'";
    switch (f) {
    case ImageFault::missing:
        return "error: " + q + " does not exist\r\n";
    case ImageFault::stat:
        return "error: stat() fails for " + q + "\r\n";
    case ImageFault::not_regular:
        return "error: " + q + " is a not a regular file (or a sym. link)\r\n";
    case ImageFault::too_large:
        return "error: " + q + " is too large (4 GiB or more)\r\n";
    case ImageFault::open:
        return "error: " + q + " open failed\r\n";
    case ImageFault::read:
        break;
    }
    return "error: " + q + " read failed\r\n";
}
inline std::string alloc_failed(uint32_t size)
{
    return "error: [alloc. " + std::to_string(size) + "] failed\n";
}

// VORNAL_ADAPTER of none of the forms: the value as shown (control bytes as '?', cut after
// 63 bytes with "...").
inline std::string adapter_malformed(const std::string &shown)
{
    return "VORNAL_ADAPTER: '" + shown +
           "' is not an adapter name (s:VID:PID:SERIAL, i:VID:PID[:INDEX], d:BUS/DEVICE or a USB "
           "port path such as 1-1.4)\n";
}

// The link's open, with a "<code> (<text>)" of library.h.
inline std::string open_failed(const std::string &library_text)
{
    return "unable to open ftdi device: " + library_text + "\n";
}
inline std::string baud_failed(const std::string &library_text)
{
    return "unable to set baudrate: " + library_text + "\n";
}

// The run report's terminal line, with -t only.
inline std::string tty_line(const std::string &path)
{
    return "tty    : " + path + "\n";
}

// The download: the four bytes that came, then the upload's line.
inline std::string answer_line(const uint8_t r[4])
{
    char t[64];
    snprintf(t, sizeof t, "dl |0x%02x|0x%02x|0x%02x|0x%02x|\n", r[0], r[1], r[2], r[3]);
    return t;
}
inline const std::string upload_start = " \nuploading data... ";
inline const std::string upload_done = "done";
inline std::string upload_failed(int code) // the write's result
{
    return "failed (" + std::to_string(code) + ")";
}

// The ends of the shutdown path: the empty line, the alarm's, and a refused answer's.
inline const std::string end_line = "\n\n";
inline const std::string timeout_end = "\ntimeout\n\n";
inline const std::string refused_end = "\ninvalid response\n\n\n";

// The terminal mode.
inline const std::string terminal_mode = "\n\n[terminal mode] CTRL+D to quit\n\n";
inline std::string tty_open_failed(const std::string &path)
{
    return "failed to open tty [" + path + "]\n";
}
inline const std::string not_a_terminal = "isatty error\ntcgetattr error\ntcgetattr error\n";
// On the standard error, when it is a terminal, after the end's text: typed bytes that the
// adapter did not take.
inline std::string unsent_note(long n)
{
    return "warning: " + std::to_string(n) +
           (n == 1 ? " typed byte was not sent: the adapter did not take it\r\n"
                   : " typed bytes were not sent: the adapter did not take them\r\n");
}
