// Link module: the one serial line to the target, through an FTDI FT232R adapter (the first
// one, or the one adapter.h names) and libftdi. It owns the library context and the line: the
// rate it set and, from what it wrote, when the line will have carried it. It adds no
// framing, buffering, retry or time limit of its own beyond the library's, except in the
// terminal mode (below).
// Results: 0 or a byte count on success; -1 or the library's negative code on failure.
#ifndef LOADER_SERIAL_H
#define LOADER_SERIAL_H

struct pollfd;

// The most that libftdi moves in one USB transfer: no write of the link is larger, and no
// read gives more.
#define SERIAL_BLOCK 4096

// Opens the adapter and sets baudrate. 0 when open at that rate; -1 after printing the
// library's code and text (a refused rate closes the link first).
int serial_open(int baudrate);

// Writes len bytes: the library's result unchanged (bytes the transfers took, or < 0).
int serial_tx(const unsigned char *buf, int len);

// Reads up to len bytes: the count placed at buf (0 when nothing waits), or < 0.
int serial_rx(unsigned char *buf, int len);

// The largest write that the open line carries in a short fraction of the library's
// transfer time limit (at most SERIAL_BLOCK, at least 1), so that no transfer runs out of time.
int serial_piece(void);

// Closes the adapter and frees the library's buffers, after taking back the transfers in
// flight. Harmless in every state: before the open, after a failed open or a refused rate,
// and when called again.
void serial_close(void);

// ---- The terminal mode ---------------------------------------------------------------------
// With libftdi 1.x reads stay queued on the adapter and typed bytes go without waiting, driven
// by the caller's wait on serial_fds's descriptors. libftdi 0.20 has no asynchronous
// transfers: each read is itself the wait, and each typed write is done within its bound.

// The most descriptors serial_fds gives.
#define SERIAL_FDS 8

// Starts the terminal mode's traffic: 0, or < 0 when nothing can arrive (the link then
// counts as gone).
int serial_stream(void);

// The link's part of the caller's one wait, before it: its descriptors to poll, at most n,
// into p: the count; *ms: how long the wait may last before the next serial_take (-1: as
// long as the descriptors say nothing; 0: not at all, the read waits for the chip itself).
int serial_fds(struct pollfd *p, int n, int *ms);

// After the wait: takes what the USB layer has done, without waiting.
void serial_events(void);

// What the board sent, at most len (len >= 1): first what the library holds of an earlier
// transfer, then what has arrived; the count (0 when nothing came), or < 0 on a link error.
int serial_take(unsigned char *buf, int len);

// How many typed bytes one serial_send may carry now: 0 while the line is busy enough, with
// *us the time until it may carry some (-1: until the link's descriptors say so). With
// ending, the end waits for them: they go as soon as the adapter can take them, not once the
// line is nearly free.
int serial_room(int ending, long *us);

// Sends n typed bytes (at most serial_room()), which the adapter must have taken within their
// line time and 0.1 s: n when sent or on their way, -1 when they failed (they count as not
// sent; later bytes are tried afresh).
int serial_send(const unsigned char *buf, int n);

// Typed writes not done yet (always 0 with libftdi 0.20).
int serial_sending(void);

// 1 when the last typed write that is done failed: the adapter takes nothing now.
int serial_failing(void);

// Counts n typed bytes as not sent without trying them (the end came while the adapter took
// nothing).
void serial_drop(int n);

// Typed bytes that the adapter did not take, so far. Async-signal-safe.
long serial_unsent(void);

#endif
