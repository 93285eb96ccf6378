// Terminal module: the one local terminal device named with -t.
// It owns the descriptor and the saved and working settings; tio_init puts the device
// into raw input mode and tio_exit puts back exactly the settings tio_init read.
// Results: a descriptor, a byte count or 0 on success, -1 on failure.
#ifndef LOADER_TIO_H
#define LOADER_TIO_H

// Opens path (O_RDWR | O_NONBLOCK), saves its settings and clears ICANON, ECHO, ECHOE and
// ISIG. Every step runs and prints its own message on failure. Returns the descriptor, -1
// when the open failed.
int tio_init(const char *path);

// One read of 1 byte into p: 1 when a byte was stored, 0 at end of file, -1 otherwise.
int io_read(unsigned char *p);

// After io_read gave 0: 1 when the device has really ended (a file at its end, a terminal
// that hung up), 0 when it was only an idle read of a terminal whose VMIN is 0.
int tio_ended(void);

// The next byte (0 to 255), waiting in 10 ms steps; -1 once the device has ended, so that
// no byte is handed out that was not read.
int tio_getchar(void);

// One write of the low 8 bits of ch: 1, or -1.
int tio_putchar(int ch);

// Puts back the settings tio_init read and closes the device: the close's result.
int tio_exit(void);

#endif
