// Download receiver: see receiver.h. Plain C99 for any 32-bit board; nothing here knows the
// board but through the board functions.
//
//   1. Listen for the 16-byte request: 'D' 'L', load address (big-endian), 0xAA, size
//      (big-endian), 0xAA 0xAA 0xAA 0xAA, type 0x43. Other bytes are skipped.
//   2. Refuse what cannot be run: answer 'N' 'A' 'K' and a reason (RCV_NAK_*), listen again.
//   3. Answer 'A' 'C' 'K' NUL and store exactly size bytes at the address as they come.
//   4. All came: print RCV_STARTING and start the image. A pause of RCV_TIMEOUT_MS or a line
//      error first: print RCV_DROPPED, let the rest of the image pass, listen again.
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
// characters; returns out.
static char *format(char out[LINE_MAX], const char *f, ...)
{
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
        unsigned base = *f == 'u' ? 10 : 16;
        uint32_t v = va_arg(ap, uint32_t);
        char d[10];
        int k = 0;
        do
            d[k++] = "0123456789abcdef"[v % base];
        while ((v /= base) != 0);
        while (width-- > k && n < LINE_MAX - 1)
            out[n++] = '0';
        while (k && n < LINE_MAX - 1)
            out[n++] = d[--k];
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
// made on first use.
static uint32_t crc_table[256];

static uint32_t crc_byte(uint32_t crc, uint8_t b)
{
    return crc << 8 ^ crc_table[(crc >> 24 ^ b) & 0xff];
}

static uint32_t cksum(const volatile uint8_t *p, uint32_t size)
{
    uint32_t crc = 0;

    if (!crc_table[1])
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; k++)
                c = c & 0x80000000u ? c << 1 ^ 0x04c11db7u : c << 1;
            crc_table[i] = c;
        }
    for (uint32_t i = 0; i < size; i++)
        crc = crc_byte(crc, p[i]);
    for (uint32_t n = size; n; n >>= 8)
        crc = crc_byte(crc, (uint8_t)n);
    return ~crc;
}

// ---- The line --------------------------------------------------------------------------

// The next byte, waiting at most RCV_TIMEOUT_MS: its status, 0 when the line stayed quiet.
// The clock is read only while no byte waits, so that a byte in the FIFO costs one poll.
static unsigned rx_wait(uint8_t *c)
{
    unsigned st = board_rx(c);
    uint32_t t0;

    if (st)
        return st;
    t0 = board_clock_ms();
    while (!(st = board_rx(c)))
        if (board_clock_ms() - t0 >= RCV_TIMEOUT_MS)
            break;
    return st;
}

// Slides a window over the stream until its last 16 bytes have the request's fixed bytes, so
// that noise or a request cut short before a request does no harm. A request comes whole in
// one burst: a pause of RCV_TIMEOUT_MS or a line error empties the window. The window is a
// ring (no bytes moved) and most bytes fail the first test, so that noise at the full line
// rate costs no more than an image does.
static void get_request(uint8_t req[REQ_LEN])
{
    uint8_t r[REQ_LEN];
    unsigned i = 0; // bytes in the window; from 16 on, r[i % 16] is the oldest
    uint8_t c;

    for (;;) {
        unsigned st;

        if (i == 0) {
            while (!(st = board_rx(&c)))
                board_idle(); // nothing in progress
        } else if ((st = board_rx(&c)) == 0 && (st = rx_wait(&c)) == 0) {
            i = 0; // a request left unfinished
            continue;
        }
        if (st & RX_ERRORS)
            i = 0; // bytes were lost, or this one is bad
        if (!(st & RX_DATA) || (st & (RX_PARITY | RX_FRAMING | RX_BREAK)))
            continue;
        r[i % REQ_LEN] = c;
        if (++i == 2 * REQ_LEN)
            i = REQ_LEN; // past 16 only i % 16 counts
        if (i < REQ_LEN || r[i % REQ_LEN] != 'D')
            continue;
        for (int k = 0; k < REQ_LEN; k++)
            req[k] = r[(i + k) % REQ_LEN];
        if (req[1] == 'L' && req[6] == 0xaa && req[11] == 0xaa && req[12] == 0xaa &&
            req[13] == 0xaa && req[14] == 0xaa)
            return;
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

void receiver_run(void)
{
    uint8_t r[REQ_LEN];
    char line[LINE_MAX], reason[LINE_MAX];

    for (;;) {
        get_request(r);
        uint32_t addr = be32(r + 2), size = be32(r + 7), got;
        int no = r[15] != REQ_TYPE         ? RCV_NAK_TYPE
                 : size == 0 || (addr & 3) ? RCV_NAK_SHAPE
                                           : board_refuses(addr, size);
        if (no) {
            answer((const char[4]){'N', 'A', 'K', (char)no});
            continue;
        }
        answer("ACK");
        volatile uint8_t *p = (volatile uint8_t *)(uintptr_t)addr;
        unsigned st = get_image(p, size, &got);
        if (st == RX_DATA) {
            say(format(line, RCV_STARTING, size, addr, cksum(p, size)));
            board_start(addr, size);
        }
        say(format(line, RCV_DROPPED, got, size, addr, why(st, reason)));
        // After a line error the rest of the image still comes: none of it is a request.
        if (st) {
            uint8_t c;
            while (rx_wait(&c))
                ;
        }
    }
}
