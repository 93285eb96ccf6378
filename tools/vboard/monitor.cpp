// The board's monitor commands (see monitor.h).
#include "monitor.h"
#include "monitor_help.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "sensor.h"
#include "tmp275.h"

// Runs one typed line as a command: it splits the line into words, picks a handler and sends the
// replies through a single output function. That function and the image's bytes, size and load
// address are shared static state, so monitor_start has to run before anything here that replies
// or reads the image. The image is only read, for hex dumps and checksums, while the temperature
// command works on the sensor model and the driver's conversions. Handlers return 0 when done and
// -1 after a usage or error reply.
static console_send_fn out;
static const uint8_t *img;
static uint32_t img_size, img_addr;

void monitor_start(console_send_fn send, const uint8_t *data, uint32_t size, uint32_t addr)
{
    out = send;
    img = data;
    img_size = size;
    img_addr = addr;
}

// One reply line; the CR LF is added here.
static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...)
{
    char b[256];
    va_list ap;

    va_start(ap, fmt);
    // Two bytes are held back for the CR LF. A longer text is cut to 253 characters, and the CR
    // then overwrites the terminating NUL.
    int n = vsnprintf(b, sizeof b - 2, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > (int)sizeof b - 3)
        n = sizeof b - 3;
    memcpy(b + n, "\r\n", 2);
    out(b, (size_t)n + 2);
}

// Sends LF as CR LF, one character at a time. The count returned is vsnprintf's, taken before that
// expansion.
extern "C" int board_printf(const char *fmt, ...)
{
    char b[256];
    va_list ap;

    va_start(ap, fmt);
    int n = vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    for (const char *p = b; *p; p++)
        out(*p == '\n' ? "\r\n" : p, *p == '\n' ? 2 : 1);
    return n;
}

// Bitwise CRC-32, low bit first. With no bytes the result is 0.
uint32_t monitor_crc32(const uint8_t *p, size_t n)
{
    uint32_t c = 0xffffffff;

    while (n--) {
        c ^= *p++;
        // -(c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; k++)
            c = c >> 1 ^ (0xedb88320 & -(c & 1));
    }
    return ~c;
}

// Hexadecimal, "0x" optional, 1 to 8 digits.
static int parse_hex(const char *s, uint32_t *v)
{
    uint32_t x = 0;

    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    size_t n = strlen(s);
    // Eight digits fill 32 bits exactly, so the shifts below lose nothing. A bare "0x" fails here
    // too.
    if (n == 0 || n > 8)
        return -1;
    for (; *s; s++) {
        int d = *s >= '0' && *s <= '9'   ? *s - '0'
                : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10
                : *s >= 'A' && *s <= 'F' ? *s - 'A' + 10
                                         : -1;
        if (d < 0)
            return -1;
        x = x << 4 | (uint32_t)d;
    }
    *v = x;
    return 0;
}

// One dump line: the address, n (1 to 16) bytes in hex, padded, and as ASCII.
static void dump_line(uint32_t off, uint32_t n)
{
    char b[128];
    int k = snprintf(b, sizeof b, "%08x:", img_addr + off);

    // Missing bytes become three blanks, which keeps the ASCII column aligned on a short last
    // line.
    for (uint32_t i = 0; i < 16; i++)
        k += i < n ? snprintf(b + k, sizeof b - k, " %02x", img[off + i])
                   : snprintf(b + k, sizeof b - k, "   ");
    k += snprintf(b + k, sizeof b - k, "  ");
    for (uint32_t i = 0; i < n; i++) {
        uint8_t c = img[off + i];
        b[k++] = c >= 0x20 && c < 0x7f ? (char)c : '.';
    }
    b[k] = 0;
    // The text goes through "%s" because image bytes may include a percent sign.
    say("%s", b);
}

static int cmd_md(int argc, char **argv)
{
    uint32_t addr, len = 0x40;

    if (argc < 2 || argc > 3 || parse_hex(argv[1], &addr) ||
        (argc == 3 && (parse_hex(argv[2], &len) || len == 0))) {
        say("usage: md ADDR [LEN]  (hexadecimal, LEN from 1)");
        return -1;
    }
    // Without this check the range message below would compute its last address from a size of 0.
    if (img_size == 0) {
        say("md: the image is empty");
        return -1;
    }
    // Modulo 2^32, like the target's addresses: an image may wrap past 0xffffffff.
    uint32_t off = addr - img_addr;
    if (off >= img_size) {
        say("md: 0x%08x is outside the image (0x%08x to 0x%08x)", addr, img_addr,
            img_addr + img_size - 1);
        return -1;
    }
    // Comparing with what is left avoids overflow in off + len. With size 0x50, off 0x30 and len
    // 0x40, n is 0x20: two lines, then the note on where the image ends.
    uint32_t n = len < img_size - off ? len : img_size - off;
    for (uint32_t i = 0; i < n; i += 16)
        dump_line(off + i, n - i < 16 ? n - i : 16);
    if (n < len)
        say("md: the image ends at 0x%08x", img_addr + img_size - 1);
    return 0;
}

static int cmd_sum(int argc, char **)
{
    uint32_t s = 0;

    if (argc != 1) {
        say("usage: sum");
        return -1;
    }
    for (uint32_t i = 0; i < img_size; i++)
        s += img[i];
    say("sum32 0x%08x crc32 0x%08x (0x%08x bytes at 0x%08x)", s, monitor_crc32(img, img_size),
        img_size, img_addr);
    return 0;
}

// "-17.8125 C" from a driver record.
static const char *degrees(const tmp275_tp_t &t, char *b, size_t n)
{
    snprintf(b, n, "%s%u.%04u %c", t.s ? "-" : "", t.i, t.f, t.u == 'c' ? 'C' : 'F');
    return b;
}

static int cmd_temp(int argc, char **argv)
{
    tmp275_tp_t c, f;
    char cb[32], fb[32];
    uint16_t r;

    if (argc == 1) {
        // One reading feeds both conversions and the hex value, so the three agree.
        r = tmp275_read(0);
        tmp275_xtoc((uint8_t)(r >> 8), (uint8_t)r, &c);
        tmp275_xtof((uint8_t)(r >> 8), (uint8_t)r, &f);
        say("temp: %s, %s (register 0x%04x)", degrees(c, cb, sizeof cb), degrees(f, fb, sizeof fb),
            r);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "set") == 0) {
        if (sensor_parse(argv[2], &r)) {
            say("temp: %.32s is not a temperature from -128 to 127.9375", argv[2]);
            return -1;
        }
        sensor_set(r);
        tmp275_xtoc((uint8_t)(r >> 8), (uint8_t)r, &c);
        // Shows the temperature decoded from the register value, not the text typed.
        say("temp: set to %s (register 0x%04x)", degrees(c, cb, sizeof cb), r);
        return 0;
    }
    if (argc == 2 && (strcmp(argv[1], "off") == 0 || strcmp(argv[1], "on") == 0)) {
        // The second letter tells "on" from "off".
        sensor_attach(argv[1][1] == 'n');
        say("temp: the sensor is %s the bus", argv[1]);
        return 0;
    }
    say("usage: temp [set DEGREES | off | on]");
    return -1;
}

int monitor_run(const char *line)
{
    char buf[256], *argv[8];
    int argc = 0;

    // strtok writes into its input, so it works on a copy, cut to 255 characters.
    snprintf(buf, sizeof buf, "%s", line);
    for (char *t = strtok(buf, " \t"); t; t = strtok(nullptr, " \t")) {
        // Checked before storing, so a ninth word is refused instead of overrunning argv.
        if (argc == 8) {
            say("too many words; type help");
            return -1;
        }
        argv[argc++] = t;
    }
    // An empty or blank line is no error and gets no reply.
    if (argc == 0)
        return 0;
    if (strcmp(argv[0], "help") == 0) {
        out(monitor_help, sizeof monitor_help - 1);
        return 0;
    }
    if (strcmp(argv[0], "md") == 0)
        return cmd_md(argc, argv);
    if (strcmp(argv[0], "sum") == 0)
        return cmd_sum(argc, argv);
    if (strcmp(argv[0], "temp") == 0)
        return cmd_temp(argc, argv);
    for (char *p = argv[0]; *p; p++)
        if ((unsigned char)*p < 0x20 || (unsigned char)*p >= 0x7f)
            *p = '?'; // the hint shows no control bytes
    say("unknown command \"%.32s\"; type help", argv[0]);
    return -1;
}
