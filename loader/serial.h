// Link module: the one serial line to the target, through an FTDI FT232R adapter (the first
// one, or the one adapter.h names) and libftdi. It owns the library context and adds no
// framing, buffering, retry or time limit of its own beyond the library's, except while the
// terminal mode streams (below).
// Results: 0 or a byte count on success; -1 or the library's negative code on failure.
#ifndef LOADER_SERIAL_H
#define LOADER_SERIAL_H

struct pollfd;

// Opens the adapter and sets baudrate. 0 when open at that rate; -1 after printing the
// library's code and text (a refused rate closes the link first).
int serial_open(int baudrate);

// Writes len bytes: the library's result unchanged (bytes the transfers took, or < 0).
int serial_tx(const unsigned char *buf, int len);

// Reads up to len bytes: the count placed at buf (0 when nothing waits), or < 0.
int serial_rx(unsigned char *buf, int len);

// Reads what the library still holds of the last USB transfer or, when it holds nothing, what
// the next transfer brings, at most len (len >= 1): the count (0 when the adapter's latency
// timer sent nothing), or < 0. It never waits for a second transfer, as serial_rx does
// whenever one brings fewer than len bytes. While the link streams, it takes what the
// finished reads brought and never waits: 0 when none has (also once the adapter has gone).
int serial_rx_block(unsigned char *buf, int len);

// The largest write that the open line carries in a short fraction of the library's
// transfer time limit (at most 4096 bytes, at least 1), so that no transfer runs out of time.
int serial_piece(void);

// ---- Streaming, for the terminal mode -----------------------------------------------------
// With libftdi 1.x the link keeps reads queued on the adapter from serial_stream on, so that
// the chip is read while the loader waits for a CPU or writes, and serial_send writes without
// waiting: all in the caller's one thread, driven by poll
// on the descriptors of serial_fds and serial_events. libftdi 0.20 has no asynchronous
// transfers: its reads and writes stay synchronous, and serial_fds gives no descriptor.

// The most descriptors serial_fds gives, and the most writes serial_send keeps in flight.
#define SERIAL_FDS 8
#define SERIAL_WRITES 4

// Starts streaming at baudrate (the size of the reads follows the line rate): 1 when the
// link streams, 0 when it cannot (libftdi 0.20: reads and writes stay synchronous), < 0 when
// no read could be queued (the link then counts as gone: nothing arrives).
int serial_stream(int baudrate);

// Before each wait: queues again the reads taken empty since the last call (the bytes they
// brought are on their way first), and puts the descriptors to poll for the link, at most n,
// into p: the count (0 with libftdi 0.20 and once the adapter has gone); *ms: when
// serial_events must run again at the latest (-1: only when a descriptor says so).
int serial_fds(struct pollfd *p, int n, int *ms);

// Takes what the USB layer has done, without waiting: finished reads wait for
// serial_rx_block, finished writes are counted off. After poll reported one of serial_fds's
// descriptors or its time came.
void serial_events(void);

// Sends n bytes (n <= 4096) that the adapter must have taken within ms: libftdi 1.x queues
// the write and returns n at once; libftdi 0.20 writes with that time limit and returns the
// library's result. Once a write has failed, run out of time or fallen short, it sends
// nothing more and returns -1 (the writes still in flight are cancelled).
int serial_send(const unsigned char *buf, int n, int ms);

// Writes of serial_send not done yet (always 0 with libftdi 0.20).
int serial_sending(void);

// Closes the adapter and frees the library's buffers, after taking back the transfers in
// flight. Harmless in every state: before the open, after a failed open or a refused rate,
// and when called again.
void serial_close(void);

#endif
