// Terminal module: the one local terminal device named with -t.
// It owns the descriptor, the saved and working settings, and the store of board output that
// the device has not taken yet; tio_init puts the device into raw input mode and tio_exit
// puts back exactly the settings tio_init read.
// Results: a descriptor, a byte count or 0 on success, -1 on failure.
#ifndef LOADER_TIO_H
#define LOADER_TIO_H

struct pollfd;

// The pause of the polling loops, 10 ms: tio_getchar's between reads and the download's
// between reads of the answer.
#define POLL_US 10000

// Opens path (O_RDWR | O_NONBLOCK), saves its settings and clears ICANON, ECHO, ECHOE and
// ISIG. Every step runs and prints its own message on failure. Returns the descriptor, -1
// when the open failed. A FIFO or a regular file is opened for reading only: it is the typed
// side alone, so that what is written to the device is never read back as typed, and a
// file is never written.
int tio_init(const char *path);

// Async-signal-safe: puts the raw input mode back, while the saved settings are not back yet
// (after a stop, a job-control shell has put its own on the terminal).
void tio_raw_again(void);

// One read of 1 byte into p: 1 when a byte was stored, 0 at end of file, -1 otherwise.
int io_read(unsigned char *p);

// After io_read gave 0: 1 when the device has really ended (a file at its end, a terminal
// that hung up, a FIFO whose writers have all closed), 0 when it was only an idle read (a
// terminal whose VMIN is 0, a FIFO that no writer has opened yet).
int tio_ended(void);

// The next byte (0 to 255), waiting in POLL_US steps; -1 once the device has ended, so that
// no byte is handed out that was not read.
int tio_getchar(void);

// One write of the low 8 bits of ch: 1, or -1.
int tio_putchar(int ch);

// One read of up to n bytes into p: the count, 0 at end of file, -1 when nothing was read.
int tio_read(unsigned char *p, int n);

// Bytes the store of waiting output can still take (it holds TIO_STORE in all).
#define TIO_STORE 65536
int tio_room(void);

// Puts n bytes (at most tio_room()) behind those waiting and writes as many as the device
// takes now, in one write: the count written now (0 when it takes none), -1 after a failure
// of the device, which then drops all that waits (it can never take it).
int tio_send(const unsigned char *p, int n);

// Writes what waits, as much as the device takes now, in one write: the count (0 when
// nothing waits or the device takes none now), -1 after a failure, as tio_send.
int tio_flush(void);

// The terminal's part of the caller's one wait: p polls for typed input (with typed) and,
// while output waits, for room to write it; *us (-1: no limit) is cut to POLL_US when typed
// input cannot show in a poll (VMIN above 1 with VTIME 0: no single byte wakes it).
void tio_pollfd(struct pollfd *p, int typed, long *us);

// Writes what waits for as long as the device takes it, within a short bound, then drops
// the rest: a run must always end.
void tio_drain(void);

// Puts back the settings tio_init read and closes the device: the close's result. What waits
// is dropped, and what was typed and not read (after CTRL+D) is discarded: it was meant for
// the board.
int tio_exit(void);

// Lets output that CTRL+S stopped on the device flow again; nothing when it is no terminal.
void tio_resume(void);

// Async-signal-safe: resumes output, discards unread input and puts back the saved settings,
// once, while they are not back yet (a signal's last resort; tio_exit still closes).
void tio_restore(void);

#endif
