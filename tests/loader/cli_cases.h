// The command line's examples, written once: what atox makes of a hexadecimal argument and
// what the option scan makes of the options after the four positional arguments. cli_test
// runs them on the built loader; the fuzzer's command line model checks itself against them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HexCase {
    const char *text;
    uint32_t value;
};

inline const std::vector<HexCase> hex_cases = {
    {"0x1F", 0x1f},
    {"0x1f", 0x1f},
    {"1F", 0x1f},
    {"0X1F", 0x1f}, // its 0 and X count as zero digits
    {"1-2", 0x102},
    {"", 0},
    {"0x", 0},
    {"0", 0},
    {"7", 7},
    {"0x43", 0x43},
    {"0x1ff", 0x1ff},
    {"123456789", 0x23456789}, // only the last eight digits count
    {"0x123456789", 0x23456789},
    {"x0x1", 1},
    {"ffffffff", 0xffffffff},
    {"0x80000000", 0x80000000},
};

// No terminal device in this folder: a run with it gets as far as the terminal's open.
inline const std::string scan_tty = "/nonexistent/tty";

struct ScanCase {
    std::vector<std::string> options;
    int baud;        // 9600 unless a -b says otherwise
    std::string tty; // the terminal device; empty: no terminal mode
};

inline const std::vector<ScanCase> scan_cases = {
    {{}, 9600, ""},
    {{"-b", "19200", "-t", scan_tty}, 19200, scan_tty},
    {{"-t", "/a", "-t", scan_tty}, 9600, scan_tty}, // the last one wins
    {{"-x", "1"}, 9600, ""},                        // another name is passed over
    {{"-b", "-t", scan_tty, "X"}, 0, scan_tty},     // a value is tested as a name too
    {{"-b", "fast"}, 0, ""},                        // atoi: not a number gives 0
    {{"-b", "abc"}, 0, ""},
    {{"-b", "2147483648"}, -2147483647 - 1, ""}, // atoi keeps the low 32 bits
    {{"-b", "4800", "-b", "38400"}, 38400, ""},
    {{"X", "-b"}, 9600, ""}, // the last argument is never a name
    {{"-x", "1", "-b", "19200", "-x", "-t"}, 19200, ""},
};
