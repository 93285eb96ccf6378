// The terminal mode's traffic on libftdi 0.20: see stream.h. Without asynchronous transfers,
// the chip is read only while a read is in progress, so the caller reads again at once, and
// the read itself is the caller's wait: while the board is silent the chip answers it after
// its latency timer (16 ms), while the board streams after a few packets.
#include <ftdi.h>
#include <poll.h>

#include "serial.h"

#include "stream.h"

// Each read asks for about READ_MS of the line, not the library's 4096 bytes (355 ms at 115200
// baud): a key typed while the board streams waits behind no more. Between two reads the
// chip's buffer must last the loader's pause (0.85 ms at 3M), so reads are no shorter.
#define READ_MS 30
// While typed bytes wait, each read is of this many packets, so that a paste's piece goes out
// after every 124 bytes of the board's echo and the line stays busy both ways.
#define PACED_PACKETS 2
// A typed write that waits for room in the transmit buffer leaves the chip unread meanwhile:
// it may wait for at most this many bytes of the line, which a board's echo adds to the
// 256-byte receive buffer on top of the part of a packet already in it.
#define RX_SLACK 64
// After a failed read (an unplugged adapter) the caller waits this long before the next.
#define RETRY_MS 10

static struct ftdi_context *ctx;
static int long_read; // packets of a read while nothing is typed
static int paced;     // typed bytes wait: the next read is short
static int failed;    // the last read failed

int stream_start(struct ftdi_context *c)
{
    ctx = c;
    if (!c->usb_dev || c->max_packet_size <= 2)
        return -1;
    long_read = line_packets(READ_MS);
    return 0;
}

int stream_fds(struct pollfd *, int, int *ms)
{
    *ms = failed ? RETRY_MS : 0;
    return 0;
}

void stream_events(void) {}

int stream_take(unsigned char *buf, int len)
{
    int r, more;

    unsigned chunk = (unsigned)(paced ? PACED_PACKETS : long_read) * ctx->max_packet_size;

    // Here the library holds nothing, so that a change, which drops what it holds, loses
    // nothing.
    paced = 0;
    if (long_read && chunk != ctx->readbuffer_chunksize)
        ftdi_read_data_set_chunksize(ctx, chunk);
    // One byte asked: the library returns as soon as a transfer brings it and keeps the rest,
    // instead of waiting for a second transfer.
    r = ftdi_read_data(ctx, buf, 1);
    failed = r < 0;
    if (r != 1 || len == 1)
        return r;
    more = line_held(buf + 1, len - 1);
    return more > 0 ? 1 + more : 1;
}

int stream_cap(int pending, long *us)
{
    int room = FT232R_TX_FIFO + RX_SLACK - pending;
    paced = 1;
    *us = -1; // the read that comes first is the wait
    return room > 0 ? room : 0;
}

// One write with a time limit of its own; every other keeps the library's.
int stream_send(const unsigned char *buf, int n, int ms)
{
    int limit = ctx->usb_write_timeout, r;

    ctx->usb_write_timeout = ms;
    r = ftdi_write_data(ctx, (unsigned char *)buf, n);
    ctx->usb_write_timeout = limit;
    line_sent(n, r);
    return r == n ? n : -1;
}

int stream_sending(void)
{
    return 0;
}

void stream_stop(void) {}
