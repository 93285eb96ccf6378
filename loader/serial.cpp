// Link module: see serial.h.
#include "serial.h"

#include <ftdi.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include "adapter.h"
#include "stream.h"

// Longest line time of one upload write: a signal waits at most this long for the shutdown,
// and it stays far below the library's limit per transfer at every rate.
#define PIECE_MS 100
// A typed piece carries at most TYPED_MS of the line, and goes out once what went before it
// needs at most TYPED_LEAD_MS more: a key waits behind no more, however slow the line, and
// the line stays busy through a paste.
#define TYPED_MS 40
#define TYPED_LEAD_MS 20
// A typed write's bound beyond the line time it needs: one not done by then found an adapter
// that takes no more data.
#define TYPED_MARGIN_MS 100

static struct ftdi_context ftdic;
static double line_free;               // when the line will have carried what it was handed
static volatile sig_atomic_t unsent_n; // typed bytes the adapter did not take
static int failing;                    // the last typed write that is done failed

int serial_open(int baudrate)
{
    int r;

    if (ftdi_init(&ftdic) < 0) {
        printf("ftdi_init failed\n");
        return -1;
    }
    ftdi_set_interface(&ftdic, INTERFACE_ANY);
    r = serial_adapter_open(&ftdic);
    if (r < 0) {
        printf("unable to open ftdi device: %d (%s)\n", r, ftdi_get_error_string(&ftdic));
        return -1;
    }
    r = ftdi_set_baudrate(&ftdic, baudrate);
    if (r < 0) {
        printf("unable to set baudrate: %d (%s)\n", r, ftdi_get_error_string(&ftdic));
        serial_close();
        return -1;
    }
    return 0;
}

double line_clock(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// One byte's time on the line, 8N1 at the rate set.
static double byte_s(void)
{
    return ftdic.baudrate > 0 ? 10.0 / ftdic.baudrate : 0;
}

// n bytes handed to the adapter by a write from t0 to t1: when it returned, at most the
// transmit buffer's worth of them was still to go out.
static void line_used(int n, double t0, double t1)
{
    double by_rate = (line_free > t0 ? line_free : t0) + n * byte_s();
    double by_fifo = t1 + (n < FT232R_TX_FIFO ? n : FT232R_TX_FIFO) * byte_s();
    line_free = by_rate > by_fifo ? by_rate : by_fifo;
}

int serial_tx(const unsigned char *buf, int len)
{
    double t0 = line_clock();
    // libftdi 0.20 takes a non-const buffer but only reads it.
    int r = ftdi_write_data(&ftdic, (unsigned char *)buf, len);
    line_used(r > 0 ? r : 0, t0, line_clock());
    return r;
}

int serial_rx(unsigned char *buf, int len)
{
    return ftdi_read_data(&ftdic, buf, len);
}

int line_held(unsigned char *buf, int len)
{
    int n = (int)ftdic.readbuffer_remaining;
    return n > 0 ? ftdi_read_data(&ftdic, buf, n < len ? n : len) : 0;
}

// The bytes the line carries in ms, at least 1, at most one USB transfer.
static int line_bytes(long ms)
{
    long n = (long)ftdic.baudrate * ms / 10000;
    if (n > SERIAL_BLOCK)
        n = SERIAL_BLOCK;
    return n < 1 ? 1 : (int)n;
}

int line_packets(int ms)
{
    int p = (int)ftdic.max_packet_size;
    long n = ((long)ftdic.baudrate / 10 * ms / 1000 + p - 3) / (p - 2);

    if (n > SERIAL_BLOCK / p)
        n = SERIAL_BLOCK / p;
    return n < 1 ? 1 : (int)n;
}

int serial_piece(void)
{
    long ms = ftdic.usb_write_timeout / 2;
    return line_bytes(ms < PIECE_MS ? ms : PIECE_MS);
}

void serial_close(void)
{
    stream_stop();
    // libftdi 0.20 crashes in ftdi_usb_close when no device is open.
    if (ftdic.usb_dev)
        ftdi_usb_close(&ftdic);
    ftdi_deinit(&ftdic);
}

int serial_stream(void)
{
    return stream_start(&ftdic);
}

int serial_fds(struct pollfd *p, int n, int *ms)
{
    return stream_fds(p, n, ms);
}

void serial_events(void)
{
    stream_events();
}

int serial_take(unsigned char *buf, int len)
{
    if (ftdic.readbuffer_remaining > 0)
        return line_held(buf, len);
    return stream_take(buf, len);
}

int serial_room(int ending, long *us)
{
    double ahead = line_free - line_clock();
    int pending = ahead > 0 && byte_s() > 0 ? (int)(ahead / byte_s()) : 0, cap, n;

    *us = -1;
    if (!ending && ahead * 1000 > TYPED_LEAD_MS) {
        *us = (long)((ahead - TYPED_LEAD_MS / 1000.0) * 1e6) + 1;
        return 0;
    }
    n = line_bytes(TYPED_MS);
    cap = stream_cap(pending, us);
    return cap < n ? cap : n;
}

int serial_send(const unsigned char *buf, int n)
{
    double t0 = line_clock(), ahead = line_free > t0 ? line_free - t0 : 0;
    int ms = (int)((ahead + n * byte_s()) * 1000) + TYPED_MARGIN_MS;
    int r = stream_send(buf, n, ms);

    line_used(n, t0, line_clock());
    return r;
}

void line_sent(int n, int moved)
{
    failing = moved < n;
    if (moved < n)
        unsent_n += n - (moved > 0 ? moved : 0);
}

int serial_sending(void)
{
    return stream_sending();
}

int serial_failing(void)
{
    return failing;
}

void serial_drop(int n)
{
    unsent_n += n;
}

long serial_unsent(void)
{
    return unsent_n;
}
