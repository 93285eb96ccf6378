// Replaces the C library's printf in the host test programs (see host_print.h). The test
// framework prints through it too, so everything outside a driver call is passed on.
#include "host_print.h"

#include <cstdarg>
#include <cstdio>

#include "sim_bus.h"
#include "tmp275.h"

static bool capture;

extern "C" int printf(const char *fmt, ...)
{
    va_list ap;
    int n;

    if (capture) {
        sim_print(fmt);
        for (n = 0; fmt[n]; n++)
            ;
        return n;
    }
    va_start(ap, fmt);
    n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

uint16_t captured_read(uint8_t reg)
{
    capture = true;
    uint16_t v = tmp275_read(reg);
    capture = false;
    return v;
}

int captured_echo(void)
{
    capture = true;
    int st = tmp275_echo();
    capture = false;
    return st;
}
