// Terminal module: the one local terminal device named with -t.
// It owns the descriptor and the saved and working settings; tio_init puts the device
// into raw input mode and tio_exit puts back exactly the settings tio_init read.
// Results: a descriptor, a byte count or 0 on success, -1 on failure.
#ifndef LOADER_TIO_H
#define LOADER_TIO_H

// Opens path (O_RDWR | O_NONBLOCK), saves its settings and clears ICANON, ECHO, ECHOE and
// ISIG. Every step runs and prints its own message on failure. Returns the descriptor, -1
// when the open failed. A FIFO is opened for reading only: it is the typed side alone, so
// that what is written to the device is never read back as typed.
int tio_init(const char *path);

// One read of 1 byte into p: 1 when a byte was stored, 0 at end of file, -1 otherwise.
int io_read(unsigned char *p);

// After io_read gave 0: 1 when the device has really ended (a file at its end, a terminal
// that hung up, a FIFO whose writers have all closed), 0 when it was only an idle read (a
// terminal whose VMIN is 0, a FIFO that no writer has opened yet).
int tio_ended(void);

// The next byte (0 to 255), waiting in 10 ms steps; -1 once the device has ended, so that
// no byte is handed out that was not read.
int tio_getchar(void);

// One write of the low 8 bits of ch: 1, or -1.
int tio_putchar(int ch);

// Puts back the settings tio_init read and closes the device: the close's result. What was
// typed and not read (after CTRL+D) is discarded first: it was meant for the board.
int tio_exit(void);

// Lets output that CTRL+S stopped on the device flow again; nothing when it is no terminal.
void tio_resume(void);

// Async-signal-safe: resumes output, discards unread input and puts back the saved settings,
// once, while they are not back yet (a signal's last resort; tio_exit still closes).
void tio_restore(void);

#endif
