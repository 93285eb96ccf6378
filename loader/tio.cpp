// Terminal module: see tio.h.
#include "tio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

static int fd;
static struct termios cfg0; // as read from the device
static struct termios cfg1; // raw input mode

static int fifo;                    // the device is a FIFO, opened for reading only
static volatile sig_atomic_t saved; // cfg0 holds the device's settings, not put back yet

int tio_init(const char *path)
{
    struct stat st;

    // One FIFO is one byte stream: opened both ways, what the board sends would come back.
    fifo = stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
    fd = open(path, (fifo ? O_RDONLY : O_RDWR) | O_NONBLOCK);
    if (fd == -1)
        printf("failed to open tty [%s]\n", path);
    if (isatty(fd) == 0)
        printf("isatty error\n");
    if (tcgetattr(fd, &cfg0) < 0)
        printf("tcgetattr error\n");
    else
        saved = 1;
    if (tcgetattr(fd, &cfg1) < 0)
        printf("tcgetattr error\n");
    cfg1.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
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
        usleep(10000);
    }
}

int tio_putchar(int ch)
{
    unsigned char c = (unsigned char)ch;
    return (int)write(fd, &c, 1);
}

int tio_exit(void)
{
    tcflush(fd, TCIFLUSH);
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
    tcsetattr(fd, TCSANOW, &cfg0);
    saved = 0;
}
