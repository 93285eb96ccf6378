// Terminal module: see tio.h.
#include "tio.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// The shutdown gives a terminal this long to take what waits: a run must always end.
#define DRAIN_MS 200

static int fd;
static struct termios cfg0; // as read from the device
static struct termios cfg1; // raw input mode

static int fifo;                    // the device is a FIFO, opened for reading only
static int typed_only;              // a FIFO or a regular file, opened for reading only
static volatile sig_atomic_t saved; // cfg0 holds the device's settings, not put back yet
static volatile sig_atomic_t raw;   // a continue puts cfg1 back

// Board output the device has not taken yet: store[head, tail), in order.
static unsigned char store[TIO_STORE];
static int head, tail;

int tio_init(const char *path)
{
    struct stat st;

    // One FIFO is one byte stream: opened both ways, what the board sends would come back.
    // A regular file likewise: the board's output would overwrite what is still to be read.
    int known = stat(path, &st) == 0;
    fifo = known && S_ISFIFO(st.st_mode);
    typed_only = known && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
    fd = open(path, (typed_only ? O_RDONLY : O_RDWR) | O_NONBLOCK);
    if (fd == -1)
        printf("failed to open tty [%s]\n", path);
    if (isatty(fd) == 0)
        printf("isatty error\n");
    int got = tcgetattr(fd, &cfg0) == 0;
    if (!got)
        printf("tcgetattr error\n");
    if (tcgetattr(fd, &cfg1) < 0)
        printf("tcgetattr error\n");
    cfg1.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    saved = raw = got; // from here a signal's end puts cfg0 back and a continue cfg1
    tcsetattr(fd, TCSANOW, &cfg1);
    return fd;
}

int io_read(unsigned char *p)
{
    return (int)read(fd, p, 1);
}

int tio_ended(void)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (!isatty(fd) && !fifo)
        return 1;
    // A FIFO reads 0 while it has no writer, but shows POLLHUP only once one has closed.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

int tio_getchar(void)
{
    unsigned char c;
    for (;;) {
        int r = io_read(&c);
        if (r == 1)
            return c;
        if (r == 0 && tio_ended())
            return -1;
        usleep(POLL_US);
    }
}

int tio_putchar(int ch)
{
    unsigned char c = (unsigned char)ch;
    return (int)write(fd, &c, 1);
}

int tio_read(unsigned char *p, int n)
{
    return (int)read(fd, p, (size_t)n);
}

int tio_room(void)
{
    return TIO_STORE - (tail - head);
}

// A failed device drops what waits: it can never go out, and a store that stays full would
// stop the link for good.
int tio_flush(void)
{
    ssize_t r;

    if (head == tail)
        return 0;
    r = write(fd, store + head, (size_t)(tail - head));
    if (r < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        head = tail = 0;
        return -1;
    }
    head += (int)r;
    if (head == tail)
        head = tail = 0;
    return (int)r;
}

int tio_send(const unsigned char *p, int n)
{
    if (tail + n > TIO_STORE) {
        memmove(store, store + head, (size_t)(tail - head));
        tail -= head;
        head = 0;
    }
    memcpy(store + tail, p, (size_t)n);
    tail += n;
    return tio_flush();
}

void tio_pollfd(struct pollfd *p, int typed, long *us)
{
    p->fd = fd;
    p->events = (short)((typed ? POLLIN : 0) | (head != tail ? POLLOUT : 0));
    p->revents = 0;
    if (!p->events)
        p->fd = -1; // a hang-up would show at once: it is looked for when typed input is
    if (typed && cfg1.c_cc[VMIN] > 1 && cfg1.c_cc[VTIME] == 0 && (*us < 0 || *us > POLL_US))
        *us = POLL_US;
}

static long ms_since(const struct timespec *t0)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (t.tv_sec - t0->tv_sec) * 1000 + (t.tv_nsec - t0->tv_nsec) / 1000000;
}

void tio_drain(void)
{
    struct timespec t0;
    long left;

    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (head != tail && (left = DRAIN_MS - ms_since(&t0)) > 0) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (tio_flush() < 0 || poll(&p, 1, (int)left) < 0)
            break;
    }
    head = tail = 0;
}

// raw goes to 0 before the settings go back, so that a continue that comes between cannot
// put the raw mode back over them; saved only after, so that a last resort that comes
// between puts them back too.
int tio_exit(void)
{
    tcflush(fd, TCIFLUSH);
    head = tail = 0;
    raw = 0;
    tcsetattr(fd, TCSANOW, &cfg0);
    saved = 0;
    return close(fd);
}

void tio_resume(void)
{
    // TCOON alone only undoes a TCOOFF; after one it also ends a stop by CTRL+S.
    if (saved) {
        tcflow(fd, TCOOFF);
        tcflow(fd, TCOON);
    }
}

void tio_restore(void)
{
    if (!saved)
        return;
    tio_resume();
    tcflush(fd, TCIFLUSH);
    raw = 0;
    tcsetattr(fd, TCSANOW, &cfg0);
    saved = 0;
}

void tio_raw_again(void)
{
    if (raw)
        tcsetattr(fd, TCSANOW, &cfg1);
}
