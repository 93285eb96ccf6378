// The terminal mode's traffic on libusb 1.0's asynchronous transfers, under libftdi 1.x: see
// stream.h. Reads stay queued on the adapter, the next beginning the moment one ends, so the
// chip's 256-byte receive buffer (2.8 ms of the line at 921600 baud, 0.85 ms at 3M) is read
// while the loader waits for a CPU, writes, or the terminal is slow to take output.
#include <ftdi.h>
#include <libusb.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>

#include "serial.h"
#include "stream.h"

#define READS 16
// Each read holds about this much of the line, so that the queue holds 16 times as much
// (128 ms) and a flood's output shows within 8 ms of its arrival.
#define READ_MS 8
// A read that failed (not for an unplug) is queued again after this, so that a failing
// adapter cannot make the loop spin.
#define RETRY_MS 10
// The most typed writes in flight.
#define WRITES 4
// A cancelled transfer comes back within a frame or two; the stop waits at most this long,
// so that the shutdown keeps its bound.
#define STOP_MS 100

static struct ftdi_context *ctx;
static struct libusb_transfer *reads[READS];
static unsigned char read_buf[READS][SERIAL_BLOCK];
static int read_len[READS];          // data bytes of a finished read, status bytes out
static int ready[READS], ready_head; // finished reads with data, in the order they ended
static int ready_n, ready_off;       // how many; bytes of the first already taken
static int failed[READS], failed_n;  // reads that wait to be queued again
static int spent[READS], spent_n;    // reads taken empty, queued again before a wait
static double retry_at;
static struct libusb_transfer *writes[WRITES];
static unsigned char write_buf[WRITES][SERIAL_BLOCK];
static int writing[WRITES]; // the write is in flight
static int streaming;       // the reads are set up
static int gone;            // the adapter has gone: nothing is queued any more
static int in_flight;       // transfers the USB layer holds
static int sends;           // writes among them
static int read_size;

// The library's descriptors to poll, kept up to date by its notifiers.
static struct pollfd fds[SERIAL_FDS];
static int nfds;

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

static void park(int i)
{
    if (failed_n == 0)
        retry_at = line_clock() + RETRY_MS / 1000.0;
    failed[failed_n++] = i;
}

// Queues read i again, or parks it for a retry.
static void read_again(int i)
{
    if (!gone && submit(reads[i]) != 0 && !gone)
        park(i);
}

// Leaves out the two status bytes at the start of every packet, as ftdi_read_data does.
static int strip(struct libusb_transfer *t)
{
    int p = (int)ctx->max_packet_size, n = 0;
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
            ready[(ready_head + ready_n++) % READS] = i;
        else
            read_again(i); // the chip's latency timer sent only its status
    } else if (t->status == LIBUSB_TRANSFER_NO_DEVICE) {
        gone = 1;
    } else if (t->status != LIBUSB_TRANSFER_CANCELLED) {
        park(i);
    }
}

static void cancel_writes(void)
{
    for (int i = 0; i < WRITES; i++)
        if (writing[i])
            libusb_cancel_transfer(writes[i]);
}

// A write that failed takes those behind it along: they would reach the board after a gap.
static void LIBUSB_CALL write_done(struct libusb_transfer *t)
{
    int i = (int)(intptr_t)t->user_data;

    in_flight--;
    sends--;
    writing[i] = 0;
    line_sent(t->length, t->actual_length);
    if (t->actual_length < t->length && t->status != LIBUSB_TRANSFER_CANCELLED)
        cancel_writes();
}

int stream_start(struct ftdi_context *c)
{
    const struct libusb_pollfd **lp;
    int queued = 0;

    ctx = c;
    if (!c->usb_dev || c->max_packet_size <= 2)
        return gone = 1, -1;
    read_size = line_packets(READ_MS) * (int)c->max_packet_size;
    libusb_set_pollfd_notifiers(c->usb_ctx, fd_added, fd_removed, NULL);
    lp = libusb_get_pollfds(c->usb_ctx);
    for (int i = 0; lp && lp[i]; i++)
        fd_added(lp[i]->fd, lp[i]->events, NULL);
    libusb_free_pollfds(lp);
    for (int i = 0; i < WRITES; i++)
        writes[i] = libusb_alloc_transfer(0);
    for (int i = 0; i < READS; i++) {
        reads[i] = libusb_alloc_transfer(0);
        if (!reads[i])
            continue;
        // libftdi 1.x names the endpoints from the chip's side: out_ep is the host's IN.
        libusb_fill_bulk_transfer(reads[i], c->usb_dev, (unsigned char)c->out_ep, read_buf[i],
                                  read_size, read_done, (void *)(intptr_t)i, 0);
        queued += submit(reads[i]) == 0;
    }
    streaming = 1;
    if (queued == 0)
        gone = 1;
    return queued ? 0 : -1;
}

int stream_fds(struct pollfd *p, int n, int *ms)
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
        double left = (retry_at - line_clock()) * 1000;
        *ms = left > 0 ? (int)left + 1 : 0;
    }
    // Where the library cannot time its transfers through a descriptor, it says when to call.
    if (!libusb_pollfds_handle_timeouts(ctx->usb_ctx) &&
        libusb_get_next_timeout(ctx->usb_ctx, &tv) == 1) {
        int t = (int)(tv.tv_sec * 1000 + tv.tv_usec / 1000) + 1;
        if (*ms < 0 || t < *ms)
            *ms = t;
    }
    return k;
}

void stream_events(void)
{
    struct timeval zero = {0, 0};

    if (!streaming)
        return;
    libusb_handle_events_timeout_completed(ctx->usb_ctx, &zero, NULL);
    if (failed_n > 0 && line_clock() >= retry_at) {
        int n = failed_n;
        failed_n = 0;
        for (int k = 0; k < n; k++)
            read_again(failed[k]);
    }
}

// Takes from the finished reads, in order; each read emptied is queued again before the
// next wait, once its bytes are on their way.
int stream_take(unsigned char *buf, int len)
{
    int n = 0;

    while (streaming && n < len && ready_n > 0) {
        int i = ready[ready_head], k = read_len[i] - ready_off;
        if (k > len - n)
            k = len - n;
        memcpy(buf + n, read_buf[i] + ready_off, (size_t)k);
        n += k;
        ready_off += k;
        if (ready_off == read_len[i]) {
            ready_off = 0;
            ready_head = (ready_head + 1) % READS;
            ready_n--;
            spent[spent_n++] = i;
        }
    }
    return n;
}

int stream_cap(int, long *us)
{
    *us = -1; // a write that is done frees its place
    return sends < WRITES ? SERIAL_BLOCK : 0;
}

int stream_send(const unsigned char *buf, int n, int ms)
{
    for (int i = 0; i < WRITES && streaming && !gone; i++) {
        if (writing[i] || !writes[i])
            continue;
        memcpy(write_buf[i], buf, (size_t)n);
        libusb_fill_bulk_transfer(writes[i], ctx->usb_dev, (unsigned char)ctx->in_ep, write_buf[i],
                                  n, write_done, (void *)(intptr_t)i, (unsigned)ms);
        if (submit(writes[i]) != 0)
            break;
        writing[i] = 1;
        sends++;
        return n;
    }
    line_sent(n, 0);
    return -1;
}

int stream_sending(void)
{
    return sends;
}

// The library must not close a handle with transfers pending: each is taken back within a
// short bound, then freed; those that did not come back are left.
void stream_stop(void)
{
    struct timeval step = {0, 10000};
    double end = line_clock() + STOP_MS / 1000.0;

    if (!streaming)
        return;
    for (int i = 0; i < READS; i++)
        if (reads[i])
            libusb_cancel_transfer(reads[i]);
    cancel_writes();
    while (in_flight > 0 && line_clock() < end)
        libusb_handle_events_timeout_completed(ctx->usb_ctx, &step, NULL);
    if (in_flight == 0) {
        for (int i = 0; i < READS; i++)
            libusb_free_transfer(reads[i]);
        for (int i = 0; i < WRITES; i++)
            libusb_free_transfer(writes[i]);
    }
    libusb_set_pollfd_notifiers(ctx->usb_ctx, NULL, NULL, NULL);
    streaming = 0;
    nfds = 0;
}
