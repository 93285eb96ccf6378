// Main module: the command line, the image file, the download handshake, the terminal mode
// and the one shutdown path, sig_handler.
//
// Signal safety: the signals that end the run stay blocked except at the points where the
// main flow holds no lock of stdio, the allocator or the link library (sig_point and the
// pauses of the polling loops). The handler therefore always finds the statics exact and
// may use stdio, free and the library; it ends the process within one poll interval or
// one upload piece of the signal.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "serial.h"
#include "tio.h"

static FILE *fd0;          // the image file while it is open
static unsigned char *bin; // the image buffer, exactly the image size
static int fdT;            // the terminal's descriptor as tio_init returned it
static int tty_open;       // fdT is a descriptor tio_init opened; 0 is a valid one
static int status = 1;     // exit status of the shutdown path: 0 once the upload is complete
static sigset_t ends;      // the signals that take the shutdown path
static int progress_on;    // a progress line stands on the standard error

// Lets a pending signal run the shutdown path here, where nothing is half done.
static void sig_point(void)
{
    sigprocmask(SIG_UNBLOCK, &ends, NULL);
    sigprocmask(SIG_BLOCK, &ends, NULL);
}

// The pause of the polling loops, during which the shutdown path may run.
static void sig_pause(void)
{
    sigprocmask(SIG_UNBLOCK, &ends, NULL);
    usleep(10000);
    sigprocmask(SIG_BLOCK, &ends, NULL);
}

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Redraws the upload's progress line on the standard error, at most ten times a second; the
// standard output and the link never see it. Only for a terminal there.
static void progress(uint32_t sent, uint32_t size, double t0)
{
    static double last;
    double now = seconds(), rate;
    unsigned left;

    if (now - last < 0.1 && sent < size)
        return;
    last = now;
    rate = now > t0 ? sent / (now - t0) : 0;
    left = rate > 0 ? (unsigned)((size - sent) / rate + 0.5) : 0;
    fprintf(stderr, "\r%3u%%  %u of %u bytes  %.1f KiB/s  %u:%02u left\033[K",
            (unsigned)((uint64_t)sent * 100 / size), sent, size, rate / 1024, left / 60, left % 60);
    progress_on = 1;
}

static void progress_erase(void)
{
    if (progress_on)
        fprintf(stderr, "\r\033[K");
    progress_on = 0;
}

// The shutdown path: releases what is held and ends the process. Called directly with 2;
// only the alarm has a text of its own.
[[noreturn]] static void sig_handler(int sig)
{
    sigprocmask(SIG_BLOCK, &ends, NULL);
    progress_erase();
    printf(sig == SIGALRM ? "\ntimeout\n\n" : "\n\n");
    if (bin) {
        free(bin);
        bin = NULL;
    }
    if (fd0) {
        fclose(fd0);
        fd0 = NULL;
    }
    if (tty_open) {
        tio_exit();
        tty_open = 0;
    }
    serial_close();
    exit(status);
}

// Tests the image file and opens it into *fp, filling *st. 0, or -1 after one message.
static int sc_open(FILE **fp, const char *path, struct stat *st)
{
    if (stat(path, st) != 0) {
        if (errno == ENOENT)
            fprintf(stderr, "error: '%s' does not exist\r\n", path);
        else
            fprintf(stderr, "error: stat() fails for '%s'\r\n", path);
        return -1;
    }
    if ((st->st_mode & S_IFMT) != S_IFREG) {
        fprintf(stderr, "error: '%s' is a not a regular file (or a sym. link)\r\n", path);
        return -1;
    }
    // The frame carries a 32-bit size: a larger image cannot be announced.
    if ((uint64_t)st->st_size >> 32) {
        fprintf(stderr, "error: '%s' is too large (4 GiB or more)\r\n", path);
        return -1;
    }
    *fp = fopen(path, "r");
    if (*fp == NULL) {
        fprintf(stderr, "error: '%s' open failed\r\n", path);
        return -1;
    }
    return 0;
}

// A hexadecimal text, with or without "0x", to 32 bits; other characters count as 0 digits.
static int atox(const char *s)
{
    uint32_t v = 0;

    if (s[0] == '0' && s[1] == 'x')
        s += 2;
    for (; *s; s++) {
        v <<= 4;
        if (*s >= '0' && *s <= '9')
            v += *s - '0';
        else if (*s >= 'A' && *s <= 'F')
            v += *s - 'A' + 10;
        else if (*s >= 'a' && *s <= 'f')
            v += *s - 'a' + 10;
    }
    return (int)v;
}

static void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Announces the image, waits at most 3 s for 'A' 'C' 'K' NUL and uploads it. Returns 0
// after the upload; a timeout, a refused answer or a failed write end the run in here.
static int download(uint32_t addr, uint32_t size, const unsigned char *img, unsigned char type)
{
    unsigned char buf[128];
    unsigned char resp[4] = {0, 0, 0, 0};
    int count = 0;
    int piece, shown;
    sigset_t alrm;
    struct timespec now = {0, 0};
    double t0;

    buf[0] = 'D';
    buf[1] = 'L';
    put_be32(buf + 2, addr);
    buf[6] = 0xAA;
    put_be32(buf + 7, size);
    memset(buf + 11, 0xAA, 4);
    buf[15] = type;
    serial_tx(buf, 16);

    alarm(3);
    for (;;) {
        int n = serial_rx(buf, sizeof buf);
        for (int i = 0; i < n && count + i < 4; i++)
            resp[count + i] = buf[i];
        if (n > 0)
            count += n;
        if (count > 3)
            break;
        sig_pause();
    }
    sig_point(); // an alarm that fired during the last read is a timeout: no dump line

    printf("dl |0x%02x|0x%02x|0x%02x|0x%02x|\n", resp[0], resp[1], resp[2], resp[3]);
    if (strncmp((const char *)resp, "ACK", 4) != 0) {
        printf("\ninvalid response\n");
        sig_handler(2);
    }
    alarm(0);
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    sigtimedwait(&alrm, NULL, &now); // one that fired after the answer was judged is void

    printf(" \n");
    printf("uploading data... ");
    piece = serial_piece();
    shown = isatty(2);
    t0 = seconds();
    for (uint32_t off = 0; off < size;) {
        int n = size - off < (uint32_t)piece ? (int)(size - off) : piece;
        int r = serial_tx(img + off, n);
        if (r != n) {
            printf("failed (%d)", r);
            sig_handler(2);
        }
        off += n;
        if (shown)
            progress(off, size, t0);
        sig_point();
    }
    progress_erase();
    printf("done");
    return 0;
}

// The terminal mode's quiet pause, during which the shutdown path may run: at most us,
// ended early by a typed byte or, while output waits, by the terminal taking some.
static void sig_pause_tty(int us)
{
    sigprocmask(SIG_UNBLOCK, &ends, NULL);
    tio_wait(us);
    sigprocmask(SIG_BLOCK, &ends, NULL);
}

// Typed bytes go out in pieces no larger than the adapter's transmit buffer (nor than the
// line carries in a short time), so that no write keeps the link unread for long; a link read
// takes at most what one USB transfer brings.
#define TYPED_PIECE 128
#define LINK_BLOCK 4096

// Bridges the terminal and the link until CTRL+D, the terminal's end, or a signal. The link
// is read on every pass while the store of waiting output has room, and the loop pauses only
// on a pass where nothing moved: the adapter's 256-byte receive buffer lasts 2.8 ms at
// 921600 baud, and no read is pending during a pause.
[[noreturn]] static void terminal_mode(int baud)
{
    unsigned char typed[TYPED_PIECE];
    unsigned char buf[LINK_BLOCK];
    // About 128 byte times, at most 10 ms: a burst that begins during the pause finds a read
    // before half of the receive buffer is used.
    int quiet = baud > 128000 ? (int)(1280000000LL / baud) : 10000;
    int piece = serial_piece() < TYPED_PIECE ? serial_piece() : TYPED_PIECE;

    for (;;) {
        int moved = 0;
        int r = tio_read(typed, piece);
        if (r > 0) {
            const unsigned char *end = (const unsigned char *)memchr(typed, 0x04, (size_t)r);
            int n = end ? (int)(end - typed) : r;
            if (n > 0)
                serial_tx(typed, n);
            if (end)
                sig_handler(2); // the bytes after it are not sent
            moved = 1;
        } else if (r == 0 && tio_ended()) {
            sig_handler(2);
        }
        sig_point();

        int room = tio_room(), got = 0;
        if (room > 0)
            got = serial_rx_block(buf, room < LINK_BLOCK ? room : LINK_BLOCK);
        if (got > 0) {
            tio_send(buf, got);
            moved = 1;
        } else if (tio_flush() > 0) {
            moved = 1;
        }
        if (got < 0)
            sig_pause(); // a link error: an unplugged adapter must not make the loop spin
        else if (!moved)
            sig_pause_tty(room > 0 ? quiet : 10000);
        else
            sig_point();
    }
}

int main(int argc, char **argv)
{
    struct stat st;
    struct sigaction sa;
    const char *tty = NULL;
    int tmode = 0;
    int baud = 9600;
    uint32_t size;

    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("UNIX %s\n", __DATE__);
        return 0;
    }
    if (argc < 5 || argc % 2 == 0) {
        printf("usage: %s DEV *.bin 0xXXXXXXXX 0xXX [-b baudrate] [-t tty]\n", argv[0]);
        return -1;
    }
    if (sc_open(&fd0, argv[2], &st) != 0)
        return -1;
    if (strcmp(argv[1], "libftdi") != 0) {
        printf("DEV ignored [libftdi version]\n");
        return -1;
    }
    // The step is 1: an option's value is itself tested as an option name.
    for (int i = 5; i < argc - 1; i++) {
        if (strcmp(argv[i], "-t") == 0) {
            tty = argv[i + 1];
            tmode = 1;
        }
        if (strcmp(argv[i], "-b") == 0)
            baud = atoi(argv[i + 1]);
    }
    size = (uint32_t)st.st_size;

    printf("\n-- VORNAL serial loader --\n\n");
    sigemptyset(&ends);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGALRM);
    sigaddset(&ends, SIGTERM); // so that a closed window or a kill restores the terminal
    sigaddset(&ends, SIGHUP);
    sigprocmask(SIG_BLOCK, &ends, NULL);
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sa.sa_mask = ends; // one end at a time
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGALRM, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    sig_point();

    bin = (unsigned char *)malloc(size);
    if (bin == NULL && size != 0) {
        printf("error: [alloc. %d] failed\n", (int)size);
        fclose(fd0);
        fd0 = NULL;
        sig_point();
        return -1;
    }
    sig_point();
    if (fread(bin, 1, size, fd0) != size) {
        fprintf(stderr, "error: '%s' read failed\r\n", argv[2]);
        free(bin);
        bin = NULL;
        fclose(fd0);
        fd0 = NULL;
        sig_point();
        return -1;
    }
    fclose(fd0);
    fd0 = NULL;
    sig_point();

    if (serial_open(baud) != 0) {
        sig_point();
        return -1;
    }
    sig_point();

    if (tmode)
        printf("tty    : %s\n", tty);
    printf("port   : %s [%d]\n", argv[1], baud);
    printf("type   : 0x%02x [ignored]\n", (unsigned)atox(argv[4]));
    printf("size   : 0x%08x\n", size);
    printf("address: 0x%08x\n", (unsigned)atox(argv[3]));
    sig_point();

    download((uint32_t)atox(argv[3]), size, bin, 0x43);
    status = 0;

    if (tmode) {
        printf("\n\n[terminal mode] CTRL+D to quit\n\n");
        fdT = tio_init(tty);
        if (fdT == -1) {
            status = 1;
            sig_handler(2);
        }
        tty_open = 1;
        terminal_mode(baud);
    }
    sig_handler(2);
}
