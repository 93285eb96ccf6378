// Terminal module: the one local terminal device named with -t.
// It owns the descriptor, the saved and working settings, and the store of board output that
// the device has not taken yet; tio_init puts the device into raw input mode and tio_exit
// puts back exactly the settings tio_init read.
// Results: a descriptor, a byte count or 0 on success, -1 on failure.
#ifndef LOADER_TIO_H
#define LOADER_TIO_H

struct pollfd;

// ---- The timings of the polling loops, each named once --------------------------------------
// The pause of the polling loops, 10 ms: tio_getchar's between reads, the download's between
// reads of the answer, and the terminal mode's after a link error (an unplugged adapter must
// not make it spin) or while its store of output is full (until the terminal takes some).
#define POLL_US 10000
// The terminal mode's pause when nothing moved and the link has no descriptor to poll
// (libftdi 0.20): about this many byte times, at most POLL_US, so that a burst that begins
// in the pause finds a read before half of the chip's 256-byte receive buffer is used.
#define QUIET_BYTES 128
// A typed piece carries at most TYPED_MS of the line, and goes out once what went before it
// needs at most TYPED_LEAD_MS more: every typed write is then done within about
// TYPED_LEAD_MS + 2 * TYPED_MS of the line, however slow the line (a key waits behind no
// more), and the line stays busy through a paste.
#define TYPED_MS 40
#define TYPED_LEAD_MS 20
// A typed write's time limit beyond the line time it needs: one not done by then found an
// adapter that takes no more data, and no typed byte follows it. With the two above it keeps
// CTRL+D's end within 0.5 s in every state.
#define TYPED_MARGIN_MS 100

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

// Waits at most us microseconds (us < 0: no limit) until, with typed, a byte can be read
// or, while output waits, the device can take some, or one of the n descriptors of more is
// ready (their revents are filled in), or tio_wake was called. Returns -1 on a failure, else
// TIO_TYPED when typed input may be there to read, plus 1 when anything came (0: the time ran
// out, or a signal came). A terminal whose VMIN is above 1 (VTIME 0) shows no single byte to
// poll: it is looked at every POLL_US, and may always have input.
#define TIO_TYPED 2
int tio_wait(int us, int typed, struct pollfd *more, int n);

// Async-signal-safe: ends a tio_wait at once, or the next one to begin (a signal that came just
// before it began must not wait for data).
void tio_wake(void);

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
