// Link module: see serial.h.
#include "serial.h"

#include <ftdi.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "adapter.h"

// Longest line time of one write: a signal waits at most this long for the shutdown, and it
// stays far below the library's limit per transfer at every rate.
#define PIECE_MS 100

static struct ftdi_context ftdic;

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

int serial_tx(const unsigned char *buf, int len)
{
    // libftdi 0.20 takes a non-const buffer but only reads it.
    return ftdi_write_data(&ftdic, (unsigned char *)buf, len);
}

int serial_rx(unsigned char *buf, int len)
{
    return ftdi_read_data(&ftdic, buf, len);
}

// What the library holds of its last transfer, at most len: never a USB transfer.
static int held(unsigned char *buf, int len)
{
    int n = (int)ftdic.readbuffer_remaining;
    return n > 0 ? ftdi_read_data(&ftdic, buf, n < len ? n : len) : 0;
}

static int stream_rx(unsigned char *buf, int len);

int serial_rx_block(unsigned char *buf, int len)
{
    int r, more;

    if (ftdic.readbuffer_remaining > 0)
        return held(buf, len);
    r = stream_rx(buf, len);
    if (r >= 0)
        return r;
    // One byte asked: the library returns as soon as a transfer brings it and keeps the rest.
    r = ftdi_read_data(&ftdic, buf, 1);
    if (r != 1 || len == 1)
        return r;
    more = held(buf + 1, len - 1);
    return more > 0 ? 1 + more : 1;
}

int serial_piece(void)
{
    long ms = ftdic.usb_write_timeout / 2;
    long n;

    if (ms > PIECE_MS)
        ms = PIECE_MS;
    n = (long)ftdic.baudrate * ms / 10000; // 10 bit times per byte
    if (n > (long)ftdic.writebuffer_chunksize)
        n = ftdic.writebuffer_chunksize;
    return n < 1 ? 1 : (int)n;
}

// One write with a time limit of its own; every other keeps the library's.
static int tx_within(const unsigned char *buf, int n, int ms)
{
    int limit = ftdic.usb_write_timeout, r;

    ftdic.usb_write_timeout = ms;
    r = serial_tx(buf, n);
    ftdic.usb_write_timeout = limit;
    return r;
}

static void stream_stop(void);

void serial_close(void)
{
    stream_stop();
    // libftdi 0.20 crashes in ftdi_usb_close when no device is open.
    if (ftdic.usb_dev)
        ftdi_usb_close(&ftdic);
    ftdi_deinit(&ftdic);
}

#ifdef LOADER_LIBFTDI1
// ---- Streaming on libusb 1.0's asynchronous transfers ---------------------------------------
#include <libusb.h>
#include <stdint.h>
#include <time.h>

// Reads queued on the adapter while streaming: the next one begins the moment one ends, so
// the chip's 256-byte receive buffer (2.8 ms of the line at 921600 baud, 0.85 ms at 3M) is
// read while the loader waits for a CPU, writes, or the terminal is slow to take output.
#define STREAM_READS 16
// Each read holds about this much of the line, so that the queue holds 16 times as much
// (128 ms) and a flood's output shows within 8 ms of its arrival.
#define STREAM_READ_MS 8
// A read that failed (not for an unplug) is queued again after this, so that a failing
// adapter cannot make the loop spin.
#define STREAM_RETRY_MS 10
#define STREAM_BUF 4096 // the most libftdi reads or writes in one transfer
// A cancelled transfer comes back within a frame or two; the close waits at most this long,
// so that the shutdown keeps its bound.
#define STREAM_STOP_MS 100

static struct libusb_transfer *reads[STREAM_READS];
static unsigned char read_buf[STREAM_READS][STREAM_BUF];
static int read_len[STREAM_READS];          // data bytes of a finished read, status bytes out
static int ready[STREAM_READS], ready_head; // finished reads with data, in the order they ended
static int ready_n, ready_off;              // how many; bytes of the first already taken
static int failed[STREAM_READS], failed_n;  // reads that wait to be queued again
static int spent[STREAM_READS], spent_n;    // reads taken empty, queued again before a wait
static double retry_at;
static struct libusb_transfer *writes[SERIAL_WRITES];
static unsigned char write_buf[SERIAL_WRITES][STREAM_BUF];
static int writing[SERIAL_WRITES]; // the write is in flight
static int streaming;              // the reads are set up
static int gone;                   // the adapter has gone: nothing is queued any more
static int send_failed;
static int in_flight; // transfers the USB layer holds
static int sends;     // writes among them
static int read_size;

// The library's descriptors to poll, kept up to date by its notifiers.
static struct pollfd fds[SERIAL_FDS];
static int nfds;

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void LIBUSB_CALL fd_added(int fd, short events, void *)
{
    if (nfds < SERIAL_FDS)
        fds[nfds++] = {fd, events, 0};
}

// A usbfs descriptor that reports an unplug leaves the library's list; polled on, it would
// wake the loop for ever.
static void LIBUSB_CALL fd_removed(int fd, void *)
{
    for (int i = 0; i < nfds; i++)
        if (fds[i].fd == fd)
            fds[i--] = fds[--nfds];
}

static int submit(struct libusb_transfer *t)
{
    int r = gone ? LIBUSB_ERROR_NO_DEVICE : libusb_submit_transfer(t);
    if (r == 0)
        in_flight++;
    else if (r == LIBUSB_ERROR_NO_DEVICE)
        gone = 1;
    return r;
}

// Queues read i again, or parks it for a retry.
static void read_again(int i)
{
    if (gone)
        return;
    if (submit(reads[i]) != 0 && !gone) {
        if (failed_n == 0)
            retry_at = now_s() + STREAM_RETRY_MS / 1000.0;
        failed[failed_n++] = i;
    }
}

// Leaves out the two status bytes at the start of every packet, as ftdi_read_data does.
static int strip(struct libusb_transfer *t)
{
    int p = (int)ftdic.max_packet_size, n = 0;
    for (int at = 0; at < t->actual_length; at += p)
        for (int k = at + 2; k < at + p && k < t->actual_length; k++)
            t->buffer[n++] = t->buffer[k];
    return n;
}

static void LIBUSB_CALL read_done(struct libusb_transfer *t)
{
    int i = (int)(intptr_t)t->user_data;

    in_flight--;
    if (t->status == LIBUSB_TRANSFER_COMPLETED) {
        read_len[i] = strip(t);
        if (read_len[i] > 0)
            ready[(ready_head + ready_n++) % STREAM_READS] = i;
        else
            read_again(i); // the chip's latency timer sent only its status
    } else if (t->status == LIBUSB_TRANSFER_NO_DEVICE) {
        gone = 1;
    } else if (t->status != LIBUSB_TRANSFER_CANCELLED) {
        if (failed_n == 0)
            retry_at = now_s() + STREAM_RETRY_MS / 1000.0;
        failed[failed_n++] = i;
    }
}

static void cancel_writes(void)
{
    for (int i = 0; i < SERIAL_WRITES; i++)
        if (writing[i])
            libusb_cancel_transfer(writes[i]);
}

static void LIBUSB_CALL write_done(struct libusb_transfer *t)
{
    int i = (int)(intptr_t)t->user_data;

    in_flight--;
    sends--;
    writing[i] = 0;
    if (t->status != LIBUSB_TRANSFER_COMPLETED || t->actual_length != t->length) {
        if (!send_failed)
            cancel_writes(); // no typed byte may follow one that did not go
        send_failed = 1;
    }
}

int serial_stream(int baudrate)
{
    const struct libusb_pollfd **lp;
    int p = (int)ftdic.max_packet_size;
    long bytes = (long)baudrate / 10 * STREAM_READ_MS / 1000;
    int queued = 0;

    if (!ftdic.usb_dev || p <= 2)
        return gone = 1, -1;
    read_size = (int)((bytes + p - 3) / (p - 2)) * p; // whole packets holding that much data
    if (read_size < p)
        read_size = p;
    if (read_size > STREAM_BUF)
        read_size = STREAM_BUF;
    libusb_set_pollfd_notifiers(ftdic.usb_ctx, fd_added, fd_removed, NULL);
    lp = libusb_get_pollfds(ftdic.usb_ctx);
    for (int i = 0; lp && lp[i]; i++)
        fd_added(lp[i]->fd, lp[i]->events, NULL);
    libusb_free_pollfds(lp);
    for (int i = 0; i < SERIAL_WRITES; i++)
        writes[i] = libusb_alloc_transfer(0);
    for (int i = 0; i < STREAM_READS; i++) {
        reads[i] = libusb_alloc_transfer(0);
        if (!reads[i])
            continue;
        // libftdi 1.x names the endpoints from the chip's side: out_ep is the host's IN.
        libusb_fill_bulk_transfer(reads[i], ftdic.usb_dev, (unsigned char)ftdic.out_ep, read_buf[i],
                                  read_size, read_done, (void *)(intptr_t)i, 0);
        queued += submit(reads[i]) == 0;
    }
    streaming = 1;
    if (queued == 0)
        gone = 1;
    return queued ? 1 : -1;
}

int serial_fds(struct pollfd *p, int n, int *ms)
{
    struct timeval tv;
    int k = 0;

    *ms = -1;
    if (!streaming || gone)
        return 0;
    for (int i = 0; i < spent_n; i++)
        read_again(spent[i]);
    spent_n = 0;
    for (; k < n && k < nfds; k++)
        p[k] = fds[k];
    if (failed_n > 0) {
        double left = (retry_at - now_s()) * 1000;
        *ms = left > 0 ? (int)left + 1 : 0;
    }
    // Where the library cannot time its transfers through a descriptor, it says when to call.
    if (!libusb_pollfds_handle_timeouts(ftdic.usb_ctx) &&
        libusb_get_next_timeout(ftdic.usb_ctx, &tv) == 1) {
        int t = (int)(tv.tv_sec * 1000 + tv.tv_usec / 1000) + 1;
        if (*ms < 0 || t < *ms)
            *ms = t;
    }
    return k;
}

void serial_events(void)
{
    struct timeval zero = {0, 0};

    if (!streaming)
        return;
    libusb_handle_events_timeout_completed(ftdic.usb_ctx, &zero, NULL);
    if (failed_n > 0 && now_s() >= retry_at) {
        int n = failed_n;
        failed_n = 0;
        for (int k = 0; k < n; k++)
            read_again(failed[k]);
    }
}

// Takes from the finished reads, in order; each read emptied is queued again. -1 when the
// link does not stream.
static int stream_rx(unsigned char *buf, int len)
{
    int n = 0;

    if (!streaming)
        return -1;
    while (n < len && ready_n > 0) {
        int i = ready[ready_head], k = read_len[i] - ready_off;
        if (k > len - n)
            k = len - n;
        memcpy(buf + n, read_buf[i] + ready_off, (size_t)k);
        n += k;
        ready_off += k;
        if (ready_off == read_len[i]) {
            ready_off = 0;
            ready_head = (ready_head + 1) % STREAM_READS;
            ready_n--;
            spent[spent_n++] = i; // queued again once the bytes are on their way
        }
    }
    return n;
}

int serial_send(const unsigned char *buf, int n, int ms)
{
    if (!streaming)
        return tx_within(buf, n, ms);
    if (send_failed || gone)
        return -1;
    for (int i = 0; i < SERIAL_WRITES; i++) {
        if (writing[i] || !writes[i])
            continue;
        memcpy(write_buf[i], buf, (size_t)n);
        libusb_fill_bulk_transfer(writes[i], ftdic.usb_dev, (unsigned char)ftdic.in_ep,
                                  write_buf[i], n, write_done, (void *)(intptr_t)i, (unsigned)ms);
        if (submit(writes[i]) != 0)
            break;
        writing[i] = 1;
        sends++;
        return n;
    }
    if (!send_failed)
        cancel_writes();
    send_failed = 1;
    return -1;
}

int serial_sending(void)
{
    return sends;
}

// Takes back every transfer in flight (the library must not close a handle with transfers
// pending) within a short bound, then frees them; those that did not come back are left.
static void stream_stop(void)
{
    struct timeval step = {0, 10000};
    double end = now_s() + STREAM_STOP_MS / 1000.0;

    if (!streaming)
        return;
    for (int i = 0; i < STREAM_READS; i++)
        if (reads[i])
            libusb_cancel_transfer(reads[i]);
    cancel_writes();
    while (in_flight > 0 && now_s() < end)
        libusb_handle_events_timeout_completed(ftdic.usb_ctx, &step, NULL);
    if (in_flight == 0) {
        for (int i = 0; i < STREAM_READS; i++)
            libusb_free_transfer(reads[i]);
        for (int i = 0; i < SERIAL_WRITES; i++)
            libusb_free_transfer(writes[i]);
    }
    libusb_set_pollfd_notifiers(ftdic.usb_ctx, NULL, NULL, NULL);
    streaming = 0;
    nfds = 0;
}

#else
// libftdi 0.20 has no asynchronous reads: the terminal mode's reads and writes stay
// synchronous (serial_rx_block, serial_send with its own time limit).
int serial_stream(int)
{
    return 0;
}

int serial_fds(struct pollfd *, int, int *ms)
{
    *ms = -1;
    return 0;
}

void serial_events(void) {}

static int stream_rx(unsigned char *, int)
{
    return -1;
}

int serial_send(const unsigned char *buf, int n, int ms)
{
    return tx_within(buf, n, ms);
}

int serial_sending(void)
{
    return 0;
}

static void stream_stop(void) {}
#endif
