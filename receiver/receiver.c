// Download receiver: see receiver.h. Plain C99 for any 32-bit board; nothing here knows the
// board but through the board functions.
//
//   1. Listen for the 16-byte request: 'D' 'L', load address (big-endian), 0xAA, size
//      (big-endian), 0xAA 0xAA 0xAA 0xAA, type 0x43. Other bytes are skipped.
//   2. Refuse what cannot be run: answer 'N' 'A' 'K' and a reason (RCV_NAK_*), listen again.
//   3. Answer 'A' 'C' 'K' NUL and store exactly size bytes at the address as they come.
//   4. All came: print RCV_STARTING and start the image. A pause of RCV_TIMEOUT_MS or a line
//      error first: print RCV_DROPPED, let the rest of the image pass, listen again.
//   5. A loader run again inside an image cut short sends a request and then waits: a
//      request followed by the quiet, or one that the image's last bytes begin, is taken as
//      one, never as the rest of that image (the frame has no checksum to tell).
//
// The loader sends the image right after the answer at the full line rate, with no header,
// checksum, pacing or flow control: from the first byte of a request to the last of its
// image the loop only polls the UART, so that it takes every byte within the time the
// UART's FIFO lasts. It naps (board_idle) only while nothing is in progress.
#include <stdarg.h>

#include "receiver.h"

#define REQ_LEN 16
#define REQ_TYPE 0x43
#define LINE_MAX 96 // longest line printed

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// ---- Console lines ---------------------------------------------------------------------

// Formats %u, %x (with a zero-padded width, %08x) and %s into out, at most LINE_MAX - 1
// characters; returns out. Digits come by subtraction and shifts: a division is a library
// call on cores without a divider (ARM9, Cortex-M0), and the receiver links with none.
static char *format(char out[LINE_MAX], const char *f, ...)
{
    static const uint32_t tens[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                      10000,      1000,      100,      10,      1};
    va_list ap;
    int n = 0;

    va_start(ap, f);
    for (; *f && n < LINE_MAX - 1; f++) {
        if (*f != '%') {
            out[n++] = *f;
            continue;
        }
        int width = 0;
        while (*++f >= '0' && *f <= '9')
            width = width * 10 + (*f - '0');
        if (*f == 's') {
            for (const char *s = va_arg(ap, const char *); *s && n < LINE_MAX - 1; s++)
                out[n++] = *s;
            continue;
        }
        if (*f != 'u' && *f != 'x') // nothing else is used
            break;
        uint32_t v = va_arg(ap, uint32_t);
        char d[10];
        int k = 0;
        for (int i = 0; i < 10 && *f == 'u'; i++) {
            char digit = '0';
            while (v >= tens[i])
                v -= tens[i], digit++;
            if (digit != '0' || k || i == 9)
                d[k++] = digit;
        }
        for (int sh = 28; sh >= 0 && *f == 'x'; sh -= 4)
            if ((v >> sh & 15) || k || sh == 0)
                d[k++] = "0123456789abcdef"[v >> sh & 15];
        while (width-- > k && n < LINE_MAX - 1)
            out[n++] = '0';
        for (int i = 0; i < k && n < LINE_MAX - 1; i++)
            out[n++] = d[i];
    }
    va_end(ap);
    out[n] = 0;
    return out;
}

// A line on the console, "\n" sent as CR LF.
static void say(const char *s)
{
    for (; *s; s++) {
        if (*s == '\n')
            board_tx('\r');
        board_tx((uint8_t)*s);
    }
}

// POSIX cksum's CRC over the image and then its length, a byte at a time through a table
// that receiver_run builds before anything else: nothing relies on a zeroed .bss.
static uint32_t crc_table[256];

static void crc_init(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = c & 0x80000000u ? c << 1 ^ 0x04c11db7u : c << 1;
        crc_table[i] = c;
    }
}

static uint32_t crc_byte(uint32_t crc, uint8_t b)
{
    return crc << 8 ^ crc_table[(crc >> 24 ^ b) & 0xff];
}

static uint32_t cksum(const volatile uint8_t *p, uint32_t size)
{
    uint32_t crc = 0;

    for (uint32_t i = 0; i < size; i++)
        crc = crc_byte(crc, p[i]);
    for (uint32_t n = size; n; n >>= 8)
        crc = crc_byte(crc, (uint8_t)n);
    return ~crc;
}

// ---- The line --------------------------------------------------------------------------

// The next byte, once a poll found none: waits at most RCV_TIMEOUT_MS and returns its status,
// 0 when the line stayed quiet. The callers poll first themselves, so that a byte in the FIFO
// costs one board_rx and no clock reading.
static unsigned rx_wait(uint8_t *c)
{
    uint32_t t0 = board_clock_ms();
    unsigned st;

    while (!(st = board_rx(c)))
        if (board_clock_ms() - t0 >= RCV_TIMEOUT_MS)
            break;
    return st;
}

// The next byte, polled first, then as rx_wait.
static unsigned rx_next(uint8_t *c)
{
    unsigned st = board_rx(c);
    return st ? st : rx_wait(c);
}

// The request's fixed bytes, at the offsets whose bits REQ_FIXED sets: 0, 1, 6 and 11 to 14.
#define REQ_FIXED 0x7843u
static const uint8_t req_fixed[REQ_LEN] = {'D', 'L', 0, 0,    0,    0,    0xaa, 0,
                                           0,   0,   0, 0xaa, 0xaa, 0xaa, 0xaa, 0};

// Whether the len bytes at b can begin a request (all 16: are one).
static int begins_request(const uint8_t *b, unsigned len)
{
    for (unsigned k = 0; k < len; k++)
        if ((REQ_FIXED >> k & 1) && b[k] != req_fixed[k])
            return 0;
    return 1;
}

// Slides a window over the stream until its last 16 bytes are a request, copied to req, so
// that noise or a request cut short before a request does no harm. A request comes whole in
// one burst: a pause of RCV_TIMEOUT_MS or a line error empties the window. While the rest of
// a dropped image may still pass (after_image), whose bytes may look like a request, one
// counts only once the line stays quiet right behind it, as a loader waiting for its answer
// keeps it; the first quiet ends that. The window is a ring (no bytes moved) and most bytes
// fail the first test, so that noise at the full line rate costs no more than an image does.
static void get_request(uint8_t req[REQ_LEN], int after_image)
{
    uint8_t r[REQ_LEN];
    unsigned i = 0; // bytes in the window; from 16 on, r[i % 16] is the oldest
    int found = 0;  // after_image: req holds the window's request
    uint8_t c;

    for (;;) {
        unsigned st;

        if (i == 0 && !after_image) {
            while (!(st = board_rx(&c)))
                board_idle(); // nothing in progress
        } else if ((st = rx_next(&c)) == 0) {
            if (found)
                return;
            i = 0; // a request left unfinished, or the rest of an image passed
            after_image = 0;
            continue;
        }
        found = 0;
        if (st & RX_ERRORS)
            i = 0; // bytes were lost, or this one is bad
        if (!(st & RX_DATA) || (st & (RX_PARITY | RX_FRAMING | RX_BREAK)))
            continue;
        r[i % REQ_LEN] = c;
        if (++i == 2 * REQ_LEN)
            i = REQ_LEN; // past 16 only i % 16 counts
        if (i < REQ_LEN || r[i % REQ_LEN] != 'D')
            continue;
        for (unsigned k = 0; k < REQ_LEN; k++)
            req[k] = r[(i + k) % REQ_LEN];
        if (begins_request(req, REQ_LEN)) {
            if (!after_image)
                return;
            found = 1;
        }
    }
}

// Stores size bytes at p as they come. Returns RX_DATA once all came, else the status that
// stopped it (0: the line stayed quiet), with the bytes stored in *got. A byte that waits
// costs one board_rx: the loop's speed is what the fastest line needs.
static unsigned get_image(volatile uint8_t *p, uint32_t size, uint32_t *got)
{
    unsigned st = RX_DATA;
    uint32_t n;

    for (n = 0; n < size; n++) {
        uint8_t c;
        if ((st = board_rx(&c)) == 0)
            st = rx_wait(&c);
        if (st != RX_DATA)
            break;
        p[n] = c;
    }
    *got = n;
    return st;
}

// An image that came whole but whose last bytes begin a request may be one cut short whose
// rest came from a loader run again: its request's first bytes completed it. Reads on while
// such a request may go on (a loader sends it whole, in one burst, then waits). Returns how
// many bytes are the image's own: size when it stands, else where a request began, with *st
// RX_DATA and the request in req, or the status of the line error that broke one off.
static uint32_t image_tail(const volatile uint8_t *p, uint32_t size, uint8_t req[REQ_LEN],
                           unsigned *st)
{
    uint8_t t[2 * REQ_LEN];
    uint32_t from = size > REQ_LEN ? size - REQ_LEN : 0; // the first byte that may begin one
    unsigned own = size - from, len = own, s = 0;        // s: the first start still possible

    for (unsigned k = 0; k < len; k++)
        t[k] = p[from + k];
    for (;;) {
        uint8_t c;
        while (s < own && !begins_request(t + s, len - s))
            s++;
        *st = RX_DATA;
        if (s == own)
            return size;
        if (len - s == REQ_LEN) {
            for (unsigned k = 0; k < REQ_LEN; k++)
                req[k] = t[s + k];
            return from + s;
        }
        unsigned got = rx_next(&c);
        if (got == 0) // the line went quiet: no request, the bytes were the image's
            return size;
        if (got != RX_DATA) {
            *st = got;
            return from + s;
        }
        t[len++] = c;
    }
}

static void answer(const char a[4])
{
    for (int i = 0; i < 4; i++)
        board_tx((uint8_t)a[i]);
}

// The error a drop names: a break first, since it also sets the framing error.
static const char *why(unsigned st, char buf[LINE_MAX])
{
    if (st & RX_BREAK)
        return RCV_WHY_BREAK;
    if (st & RX_FRAMING)
        return RCV_WHY_FRAMING;
    if (st & RX_PARITY)
        return RCV_WHY_PARITY;
    if (st & RX_OVERRUN)
        return RCV_WHY_OVERRUN;
    return format(buf, RCV_WHY_QUIET, (uint32_t)RCV_TIMEOUT_MS);
}

// An image that a new request cut short, told with the receiver's next line: nothing may
// come before the new request's answer, nor while its image comes.
struct cut {
    uint32_t got, size, addr; // size 0: none
};

static void say_cut(struct cut *k, char line[LINE_MAX])
{
    if (k->size)
        say(format(line, RCV_DROPPED, k->got, k->size, k->addr, RCV_WHY_CUT));
    k->size = 0;
}

void receiver_run(void)
{
    uint8_t r[REQ_LEN];
    char line[LINE_MAX], reason[LINE_MAX];
    struct cut cut = {0, 0, 0};
    int have = 0, after_image = 0; // r holds a request; the rest of a dropped image may pass

    crc_init();
    for (;;) {
        if (!have)
            get_request(r, after_image);
        have = after_image = 0;
        uint32_t addr = be32(r + 2), size = be32(r + 7), got;
        int no = r[15] != REQ_TYPE         ? RCV_NAK_TYPE
                 : size == 0 || (addr & 3) ? RCV_NAK_SHAPE
                                           : board_refuses(addr, size);
        if (no) {
            answer((const char[4]){'N', 'A', 'K', (char)no});
            say_cut(&cut, line);
            continue;
        }
        answer("ACK");
        volatile uint8_t *p = (volatile uint8_t *)(uintptr_t)addr;
        unsigned st = get_image(p, size, &got);
        if (st == RX_DATA) {
            got = image_tail(p, size, r, &st);
        } else if (st == 0 && got >= REQ_LEN) {
            // Quiet right behind a request: a loader run again after a cut, waiting.
            for (unsigned k = 0; k < REQ_LEN; k++)
                r[k] = p[got - REQ_LEN + k];
            if (begins_request(r, REQ_LEN))
                st = RX_DATA, got -= REQ_LEN;
        }
        if (st == RX_DATA && got < size) { // answered first; told with the next line
            cut = (struct cut){got, size, addr};
            have = 1;
            continue;
        }
        say_cut(&cut, line);
        if (st == RX_DATA) {
            say(format(line, RCV_STARTING, size, addr, cksum(p, size)));
            board_start(addr, size);
        }
        say(format(line, RCV_DROPPED, got, size, addr, why(st, reason)));
        after_image = st != 0; // after a line error the rest of the image still comes
    }
}
