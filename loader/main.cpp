// Main module: the command line, the image file, the download handshake, the terminal mode
// and the one shutdown path, sig_handler. The ending signals are signals.cpp's, what only a
// person at a terminal sees is person.cpp's.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapter.h"
#include "cli.h"
#include "person.h"
#include "serial.h"
#include "signals.h"
#include "tio.h"

// The download request frame: 'D' 'L', the load address, a filler, the image size (both
// big-endian), four fillers and the type byte.
static const int FRAME_LEN = 16;
static const int FRAME_ADDR = 2;
static const int FRAME_FILL = 6;
static const int FRAME_SIZE = 7;
static const int FRAME_PAD = 11;
static const int FRAME_PAD_LEN = 4;
static const int FRAME_TYPE = 15;
static const unsigned char FRAME_FILLER = 0xAA;
// The answer: 'A' 'C' 'K' NUL within ANSWER_S seconds, read ANSWER_READ bytes at a time.
static const int ANSWER_LEN = 4;
static const int ANSWER_READ = 128;
static const unsigned ANSWER_S = 3;

static FILE *fd0;              // the image file while it is open
static unsigned char *bin;     // the image buffer, exactly the image size
static int fdT;                // the terminal's descriptor as tio_init returned it
static int tty_open;           // fdT is a descriptor tio_init opened; 0 is a valid one
static unsigned char *scanned; // the command line record's flags

[[noreturn]] static void sig_handler(int sig);

// Lets a noted ending signal run the shutdown path here, where nothing is half done.
static void sig_point(void)
{
    int sig = sig_noted();
    if (sig)
        sig_handler(sig);
}

// The pause of the polling loops; a signal cuts it short.
static void sig_pause(void)
{
    usleep(POLL_US);
    sig_point();
}

// Releases what the run holds, in this order: the image buffer, the image file, the
// terminal, the link. Harmless for what is not held.
static void release(void)
{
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
    free(scanned);
    scanned = NULL;
}

// The shutdown path, in the main flow only: releases what is held and ends the process.
// Called directly with 2, and at a safe point with the noted signal; only the alarm has a
// text of its own. Output that CTRL+S stopped on the terminal flows again before the text.
[[noreturn]] static void sig_handler(int sig)
{
    sig_ending(sig);
    if (tty_open) {
        tio_resume();
        tio_drain(); // the board's last output before the end's text
    }
    sig_say(sig);
    release();
    sig_exit();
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

// Reads the command line once into c: 1 for a run, 0 after the version line, -1 after the
// usage line.
static int read_cli(int argc, char **argv, struct cli *c)
{
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("UNIX %s\n", __DATE__);
        return 0;
    }
    if (argc < 5 || argc % 2 == 0) {
        printf("usage: %s DEV *.bin 0xXXXXXXXX 0xXX [-b baudrate] [-t tty]\n", argv[0]);
        return -1;
    }
    memset(c, 0, sizeof *c);
    c->argc = argc;
    c->argv = argv;
    c->dev = argv[1];
    c->image = argv[2];
    c->addr_text = argv[3];
    c->type_text = argv[4];
    c->addr = (uint32_t)atox(argv[3]);
    c->type = (uint32_t)atox(argv[4]);
    c->baud = 9600;
    scanned = (unsigned char *)calloc((size_t)argc, 1); // without it, no word is shown passed over
    // The step is 1: an option's value is itself tested as an option name.
    for (int i = 5; i < argc - 1; i++) {
        int t = strcmp(argv[i], "-t") == 0, b = strcmp(argv[i], "-b") == 0;
        if (t)
            c->tty = argv[i + 1];
        if (b) {
            c->baud_text = argv[i + 1];
            c->baud = atoi(argv[i + 1]);
        }
        if ((t || b) && scanned)
            scanned[i] = scanned[i + 1] = 1;
    }
    c->scanned = scanned;
    return 1;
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
    unsigned char buf[ANSWER_READ];
    unsigned char resp[ANSWER_LEN] = {0, 0, 0, 0};
    int count = 0;
    int piece;

    buf[0] = 'D';
    buf[1] = 'L';
    put_be32(buf + FRAME_ADDR, addr);
    buf[FRAME_FILL] = FRAME_FILLER;
    put_be32(buf + FRAME_SIZE, size);
    memset(buf + FRAME_PAD, FRAME_FILLER, FRAME_PAD_LEN);
    buf[FRAME_TYPE] = type;
    serial_tx(buf, FRAME_LEN);

    sig_awaiting(1);
    alarm(ANSWER_S);
    for (;;) {
        int n = serial_rx(buf, sizeof buf);
        for (int i = 0; i < n && count + i < ANSWER_LEN; i++)
            resp[count + i] = buf[i];
        if (n > 0)
            count += n;
        if (count >= ANSWER_LEN)
            break;
        sig_pause();
    }
    sig_awaiting(0); // from here an alarm is void
    sig_point();     // one that fired during the last read is a timeout: no dump line

    printf("dl |0x%02x|0x%02x|0x%02x|0x%02x|\n", resp[0], resp[1], resp[2], resp[3]);
    if (strncmp((const char *)resp, "ACK", ANSWER_LEN) != 0) {
        printf("\ninvalid response\n");
        sig_handler(2);
    }
    alarm(0);

    printf(" \n");
    person_progress_begin(printf("uploading data... "));
    piece = serial_piece();
    for (uint32_t off = 0; off < size;) {
        int n = size - off < (uint32_t)piece ? (int)(size - off) : piece;
        int r = serial_tx(img + off, n);
        if (r != n) {
            person_progress_erase(); // the end's text stands where "done" would
            printf("failed (%d)", r);
            sig_handler(2);
        }
        off += n;
        person_progress(off, size);
        sig_point();
    }
    person_progress_erase();
    printf("done");
    return 0;
}

// Bridges the terminal and the link until CTRL+D, the terminal's end, or a signal. Typed input
// is always read, so that CTRL+D is seen at once; the link paces only the sending. One wait:
// the terminal, the signals' wake-up and the link's descriptors, as long as the link allows.
[[noreturn]] static void terminal_mode(void)
{
    static unsigned char typed[SERIAL_BLOCK], buf[SERIAL_BLOCK];
    const int queue = (int)sizeof typed;
    struct pollfd p[2 + SERIAL_FDS];
    int t_off = 0, t_end = 0; // typed[t_off, t_end) waits for the link
    int quit = 0;             // CTRL+D, or the terminal's end, was read

    serial_stream(); // when it fails the link counts as gone: nothing arrives
    for (;;) {
        int moved = 0, took = 0, n, link_ms;
        long us, room_us = -1;

        if (t_off > 0 && t_end == queue) {
            memmove(typed, typed + t_off, (size_t)(t_end - t_off));
            t_end -= t_off;
            t_off = 0;
        }
        if (!quit && t_end < queue) {
            int r = tio_read(typed + t_end, queue - t_end);
            if (r > 0) {
                unsigned char *end = (unsigned char *)memchr(typed + t_end, 0x04, (size_t)r);
                quit = end != NULL;
                t_end = end ? (int)(end - typed) : t_end + r;
                moved = 1;
            } else if (r == 0 && tio_ended()) {
                quit = 1;
            }
        }
        // One piece a pass: the link is read between two.
        if (t_off < t_end && quit && serial_failing()) {
            serial_drop(t_end - t_off); // the end does not wait for an adapter that takes nothing
            t_off = t_end;
        } else if (t_off < t_end) {
            int k = serial_room(quit, &room_us);
            if (k > 0) {
                k = k < t_end - t_off ? k : t_end - t_off;
                serial_send(typed + t_off, k);
                t_off += k;
                moved = 1;
            }
        }
        if (t_off == t_end)
            t_off = t_end = 0;
        if (quit && t_end == 0 && serial_sending() == 0)
            sig_handler(2);
        sig_point();

        int room = tio_room(), got = 0;
        if (room > 0) {
            got = serial_take(buf, room < (int)sizeof buf ? room : (int)sizeof buf);
            took = 1;
        }
        if (got > 0)
            tio_send(buf, got);
        if (got > 0 || tio_flush() > 0)
            moved = 1;

        n = serial_fds(p + 2, SERIAL_FDS, &link_ms);
        us = moved ? 0 : -1;
        if (took && link_ms >= 0 && (us < 0 || link_ms * 1000L < us))
            us = link_ms * 1000L;
        if (t_end > 0 && room_us >= 0 && (us < 0 || room_us < us))
            us = room_us;
        tio_pollfd(&p[0], !quit && t_end < queue, &us);
        p[1] = {sig_wake_fd(), POLLIN, 0};
        if (us != 0 || n > 0) {
            struct timespec t = {us / 1000000, us % 1000000 * 1000};
            ppoll(p, (nfds_t)n + 2, us < 0 ? NULL : &t, NULL);
            if (n > 0)
                serial_events();
        }
        sig_point();
    }
}

// Allocates the image buffer and reads the open image file into it whole, then closes the
// file. 0, or -1 after its message.
static int read_image(const char *path, uint32_t size)
{
    bin = (unsigned char *)malloc(size);
    if (bin == NULL && size != 0) {
        printf("error: [alloc. %u] failed\n", size);
        return -1;
    }
    sig_point();
    // A file that yields more than its size (a /proc file claims 0) is no image to announce.
    if (fread(bin, 1, size, fd0) != size || fgetc(fd0) != EOF) {
        fprintf(stderr, "error: '%s' read failed\r\n", path);
        return -1;
    }
    fclose(fd0);
    fd0 = NULL;
    return 0;
}

// An end before the link is up: what is held is released, and main returns -1.
static int fail(void)
{
    release();
    sig_point();
    return -1;
}

int main(int argc, char **argv)
{
    struct cli c;
    struct stat st;
    uint32_t size;
    int r;

    // Unbuffered, so that no text is held back when a signal or the last resort ends the run.
    setvbuf(stdout, NULL, _IONBF, 0);
    sig_fatal_install();
    if ((r = read_cli(argc, argv, &c)) <= 0)
        return r;
    if (sc_open(&fd0, c.image, &st) != 0)
        return -1;
    person_warn(&c, fileno(fd0));
    if (strcmp(c.dev, "libftdi") != 0) {
        printf("DEV ignored [libftdi version]\n");
        return -1;
    }
    size = (uint32_t)st.st_size;

    printf("\n-- VORNAL serial loader --\n\n");
    sig_install();
    sig_point();
    if (read_image(c.image, size) != 0)
        return fail();
    sig_point();
    if (serial_adapter_check() != 0 || serial_open(c.baud) != 0)
        return fail();
    sig_point();

    if (c.tty)
        printf("tty    : %s\n", c.tty);
    printf("port   : %s [%d]\n", c.dev, c.baud);
    printf("type   : 0x%02x [ignored]\n", (unsigned)c.type);
    printf("size   : 0x%08x\n", size);
    printf("address: 0x%08x\n", (unsigned)c.addr);
    sig_point();

    download(c.addr, size, bin, 0x43);
    sig_status(0);

    if (c.tty) {
        printf("\n\n[terminal mode] CTRL+D to quit\n\n");
        fdT = tio_init(c.tty);
        if (fdT == -1) {
            sig_status(1);
            sig_handler(2);
        }
        tty_open = 1;
        terminal_mode();
    }
    sig_handler(2);
}
