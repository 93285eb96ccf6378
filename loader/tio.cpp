// Terminal module: see tio.h.
#include "tio.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

static int fd;
static struct termios cfg0; // as read from the device
static struct termios cfg1; // raw input mode

int tio_init(const char *path)
{
    fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd == -1)
        printf("failed to open tty [%s]\n", path);
    if (isatty(fd) == 0)
        printf("isatty error\n");
    if (tcgetattr(fd, &cfg0) < 0)
        printf("tcgetattr error\n");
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
    if (!isatty(fd))
        return 1;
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
    tcsetattr(fd, TCSANOW, &cfg0);
    return close(fd);
}
