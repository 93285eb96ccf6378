// The lab boards' application: a console on the board's UART that drives the TMP275 through
// the driver (on the Malta the shipped tmp275.o, unchanged), on the board's I2C primitives
// (i2c_smbus.c, i2c_sbcon.c). LAB_BOARD_H names the board's header (malta.h, versatile.h).
// The download receiver starts it with its load address and size as the first two arguments.
#include <stdarg.h>
#include <stdint.h>

#include LAB_BOARD_H
#include "lab.h"
#include "tmp275.h"

int printf(const char *fmt, ...);

// ---- Console output ---------------------------------------------------------------------

static void put(char c)
{
    if (c == '\n') // a terminal on a serial line wants CR LF
        uart_putc('\r');
    uart_putc((uint8_t)c);
}

static void put_num(uint32_t v, unsigned base, int width, char pad)
{
    char b[12];
    int n = 0;

    do
        b[n++] = "0123456789abcdef"[v % base];
    while ((v /= base) != 0);
    while (width-- > n)
        put(pad);
    while (n)
        put(b[--n]);
}

// The console's printf, also the driver's: %s %c %d %u %x with a width and the 0 flag, %%.
int printf(const char *fmt, ...)
{
    va_list ap;

    va_start(ap, fmt);
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        char pad = ' ';
        int width = 0;
        if (*++p == '0')
            pad = '0', p++;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + (*p++ - '0');
        switch (*p) {
        case 's':
            for (const char *s = va_arg(ap, const char *); *s; s++)
                put(*s);
            break;
        case 'c':
            put((char)va_arg(ap, int));
            break;
        case 'd': {
            int v = va_arg(ap, int);
            if (v < 0)
                put('-');
            put_num(v < 0 ? 0u - (uint32_t)v : (uint32_t)v, 10, width, pad);
            break;
        }
        case 'u':
            put_num(va_arg(ap, unsigned), 10, width, pad);
            break;
        case 'x':
            put_num(va_arg(ap, unsigned), 16, width, pad);
            break;
        case '%':
            put('%');
            break;
        default: // unknown or cut short: shown as written
            put('%');
            if (!*p)
                p--;
            else
                put(*p);
        }
    }
    va_end(ap);
    return 0;
}

// ---- Commands ---------------------------------------------------------------------------

static int streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// A number, decimal or 0x hexadecimal, up to max; -1 when it is none.
static long number(const char *s, long max)
{
    long v = 0;
    unsigned base = 10;

    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        base = 16, s += 2;
    if (!*s)
        return -1;
    for (; *s; s++) {
        int d = *s >= '0' && *s <= '9'   ? *s - '0'
                : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10
                : *s >= 'A' && *s <= 'F' ? *s - 'A' + 10
                                         : 99;
        if (d >= (int)base || (v = v * base + d) > max)
            return -1;
    }
    return v;
}

static void cmd_temp(void)
{
    tmp275_tp_t c, f;
    uint16_t r = tmp275_read(0);

    tmp275_xtoc((uint8_t)(r >> 8), (uint8_t)r, &c);
    tmp275_xtof((uint8_t)(r >> 8), (uint8_t)r, &f);
    printf(LAB_TEMP, c.s ? "-" : "", c.i, c.f, f.s ? "-" : "", f.i, f.f, r);
}

// The resolution is the configuration's R1:R0 (bits 6:5): 9 bits plus their value.
static void cmd_res(const char *arg)
{
    long bits = arg ? number(arg, 12) : -1;
    uint8_t cfg;
    int st;

    if (bits < 9) {
        printf(LAB_USAGE_RES);
        return;
    }
    cfg = (uint8_t)((tmp275_read(1) & ~0x60) | (bits - 9) << 5);
    i2c_start(); // configuration write: pointer 1, then the byte
    st = i2c_set_ctrl(0x90, 0);
    st |= i2c_write_byte(1);
    st |= i2c_write_byte(cfg);
    i2c_stop();
    if (st)
        printf(LAB_RES_FAILED);
    else
        printf(LAB_RES, (unsigned)bits, cfg);
}

static void run(char *line)
{
    char *argv[3];
    int argc = 0;

    for (char *p = line; *p && argc < 3;) {
        while (*p == ' ')
            *p++ = 0;
        if (*p)
            argv[argc++] = p;
        while (*p && *p != ' ')
            p++;
    }
    if (argc == 0)
        return;
    if (streq(argv[0], "temp") && argc == 1) {
        cmd_temp();
    } else if (streq(argv[0], "echo") && argc == 1) {
        tmp275_echo();
    } else if (streq(argv[0], "reg")) {
        long n = argc == 2 ? number(argv[1], 255) : -1;
        if (n < 0)
            printf(LAB_USAGE_REG);
        else
            printf(LAB_REG, (unsigned)n, tmp275_read((uint8_t)n));
    } else if (streq(argv[0], "res")) {
        cmd_res(argc == 2 ? argv[1] : 0);
    } else if (streq(argv[0], "help") && argc == 1) {
        printf(LAB_HELP);
    } else {
        printf(LAB_UNKNOWN, argv[0]);
    }
}

// ---- The console loop -------------------------------------------------------------------

void main(uint32_t addr, uint32_t size)
{
    static char line[64];
    uint32_t sum = 0;
    int n = 0, after_cr = 0;

    console_init(); // for the nap in uart_getc, whoever started this image
    // First, before anything is written: the image as the receiver stored it.
    for (const uint8_t *p = (const uint8_t *)addr; p < (const uint8_t *)addr + size; p++)
        sum += *p;
    printf(LAB_BANNER, size, addr, sum);
    printf(LAB_PROMPT);
    for (;;) {
        char c = (char)uart_getc();
        if (c == '\n' && after_cr) { // the LF of a CR LF
            after_cr = 0;
            continue;
        }
        after_cr = c == '\r';
        if (c == '\r' || c == '\n') {
            printf("\n");
            line[n] = 0;
            run(line);
            n = 0;
            printf(LAB_PROMPT);
        } else if (c == 0x08 || c == 0x7f) {
            if (n) {
                n--;
                printf("\b \b");
            }
        } else if (c >= 0x20 && c < 0x7f && n < (int)sizeof line - 1) {
            line[n++] = c;
            put(c);
        }
    }
}
