// The terminal mode's traffic on one libftdi version, for the link module alone: libftdi 0.20's
// synchronous transfers (stream0.cpp) or libusb 1.0's asynchronous ones under libftdi 1.x
// (stream1.cpp). The build links one of them. serial.cpp owns the context and the line's
// pacing; a unit here owns how bytes move.
// Results: as serial.h.
#ifndef LOADER_STREAM_H
#define LOADER_STREAM_H

struct ftdi_context;
struct pollfd;

// The chip's transmit buffer: a write returns once its last byte is in it, so up to this many
// bytes of it are still to go out on the line.
#define FT232R_TX_FIFO 128

// Starts on the open context c: 0, or < 0 when nothing can arrive.
int stream_start(struct ftdi_context *c);
// As serial_fds and serial_events.
int stream_fds(struct pollfd *p, int n, int *ms);
void stream_events(void);
// What has arrived beyond what the library holds (serial.cpp serves that first), at most len.
int stream_take(unsigned char *buf, int len);
// The most bytes one typed write may carry now for this unit's sake, with pending bytes still
// to go out on the line; when 0, *us: the time until it may carry some (-1: until a
// descriptor says so).
int stream_cap(int pending, long *us);
// Sends or queues n bytes that the adapter must take within ms: n, or -1 on a failure.
// Every write reports itself to line_sent when it is done, failed or not.
int stream_send(const unsigned char *buf, int n, int ms);
int stream_sending(void);
// Takes back what is in flight, within a short bound.
void stream_stop(void);

// ---- Given by serial.cpp ---------------------------------------------------------------------
// Seconds on the monotonic clock, on which the line's times are kept.
double line_clock(void);
// How many of the chip's packets (each with its 2 status bytes) carry ms of the line's data:
// at least 1, at most one USB transfer's worth.
int line_packets(int ms);
// What the library holds of its last transfer, at most len: never a USB transfer.
int line_held(unsigned char *buf, int len);
// A typed write of n bytes is done, moved of them taken by the adapter.
void line_sent(int n, int moved);

#endif
