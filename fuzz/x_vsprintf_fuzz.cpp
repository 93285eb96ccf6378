// Fuzz target for x_vsprintf: arbitrary format text against a fixed supply of arguments.
// Every call is checked for its count and NUL, for bytes written past them, and against
// what x_printf sends to a captured terminal for the same format and arguments.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>

#include "tio.h"
#include "x_printf.h"

#if !defined(__x86_64__)
#error "the argument supply relies on the x86-64 variadic calling convention"
#endif

// The terminal, captured: x_printf's only way out.
static std::string term;

int tio_putchar(int ch)
{
    term.push_back((char)ch);
    return 1;
}

// Integer, character and string conversions all take general-purpose slots, so every
// slot holds a valid string pointer (or null, which "%s" prints as "(null)") that any of
// them may take. The eight doubles travel in vector registers; a "%f" past them reads a
// pointer slot as a double, which is harmless. A format of at most kMaxFormat characters
// takes at most kMaxFormat / 2 arguments, fewer than the slots supplied.
static const size_t kMaxFormat = 96;
static const char *const pool[] = {
    "",
    "a",
    "hello",
    "%d%s%",
    "\xe9\x80\xff",
    nullptr,
    "0123456789abcdef0123456789abcdef",
    "?",
    "(null)",
    "x$y",
    nullptr,
    "tail text with blanks   ",
};
static const char *slot(int i)
{
    return pool[i % (sizeof pool / sizeof pool[0])];
}
#define S8(i)                                                                                      \
    slot(i), slot(i + 1), slot(i + 2), slot(i + 3), slot(i + 4), slot(i + 5), slot(i + 6),         \
        slot(i + 7)
#define SLOTS S8(0), S8(8), S8(16), S8(24), S8(32), S8(40), S8(48)
#define DOUBLES 1.5, -0.0, 0.1, -1e300, (double)NAN, 3.4028234663852886e38, 1.4e-45, -16777217.0

// Takes the same fixed arguments as x_printf, so that both see the supply in the same
// slots; the output buffer comes through fmt_out.
static char *fmt_out;

static int fmt(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = x_vsprintf(fmt_out, format, ap);
    va_end(ap);
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char kGuard = (char)0xa5;
    char format[kMaxFormat + 1];
    size_t len = 0, pct = 0;
    uint32_t run = 0, widest = 0;

    // The caller sizes the output: bound it by the widths the format can ask for. A width
    // or precision is a 32-bit field, so a digit string of any length counts modulo 2^32.
    for (; len < size && len < kMaxFormat && data[len]; len++) {
        format[len] = (char)data[len];
        pct += data[len] == '%';
        run = data[len] >= '0' && data[len] <= '9' ? run * 10 + (data[len] - '0') : 0;
        widest = run > widest ? run : widest;
    }
    format[len] = '\0';
    if (widest > 99999)
        return 0;
    size_t room = len + pct * ((size_t)widest + 64) + 1;

    char *out = (char *)malloc(room);
    memset(out, kGuard, room);
    fmt_out = out;
    int n = fmt(format, SLOTS, DOUBLES);
    if (n < 1 || (size_t)n > room || out[n - 1] != '\0')
        abort();
    for (size_t i = n; i < room; i++)
        if (out[i] != kGuard)
            abort();

    term.clear();
    int sent = x_printf(format, SLOTS, DOUBLES);
    if ((size_t)sent != term.size() || term != std::string(out))
        abort();
    free(out);
    return 0;
}
