// Main module: the command line, the image file, the download handshake, the terminal mode
// and the one shutdown path, sig_handler.
//
// Signal safety: the signals that end the run stay blocked except at the points where the
// main flow holds no lock of stdio, the allocator or the link library (sig_point and the
// pauses of the polling loops). The handler therefore always finds the statics exact and
// may use stdio, free and the library; it ends the process within one poll interval or
// one upload piece of the signal.
#include <errno.h>
#include <limits.h>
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
static int progress_col;   // > 0: it stands below the standard output's text, which ends here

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
    if (progress_col && !progress_on)
        fputc('\n', stderr);
    fprintf(stderr, "\r%3u%%  %u of %u bytes  %.1f KiB/s  %u:%02u left\033[K",
            (unsigned)((uint64_t)sent * 100 / size), sent, size, rate / 1024, left / 60, left % 60);
    progress_on = 1;
}

static void progress_erase(void)
{
    if (progress_on)
        fprintf(stderr, "\r\033[K");
    // Back to the end of the text above, where "done" follows.
    if (progress_on && progress_col)
        fprintf(stderr, "\033[A\033[%dC", progress_col);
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

// Descriptors a and b are one and the same terminal.
static int same_terminal(int a, int b)
{
    struct stat sa, sb;

    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

// 1 to 8 hexadecimal digits after an optional "0x": what atox reads as written.
static int plain_hex(const char *s)
{
    size_t n;

    if (s[0] == '0' && s[1] == 'x')
        s += 2;
    n = strspn(s, "0123456789abcdefABCDEF");
    return n >= 1 && n <= 8 && s[n] == '\0';
}

// Decimal digits alone, within an int: what atoi reads as written.
static int plain_decimal(const char *s)
{
    char *end;
    long v;

    if (!(*s >= '0' && *s <= '9'))
        return 0;
    errno = 0;
    v = strtol(s, &end, 10);
    return *end == '\0' && errno == 0 && v <= INT_MAX;
}

static int is_option(const char *s)
{
    return strcmp(s, "-t") == 0 || strcmp(s, "-b") == 0;
}

// Argument j takes part in the option scan: as an option's name, or as its value.
static int scanned(int argc, char **argv, int j)
{
    return (j < argc - 1 && is_option(argv[j])) || (j - 1 >= 5 && is_option(argv[j - 1]));
}

// Tells a person at a terminal, before the adapter is opened, what the command line rules
// make of an argument that was likely meant otherwise. Scripts (no terminal on the standard
// error) see nothing, and nothing of the run changes. The scan repeats the option scan's.
static void warn_person(int argc, char **argv, FILE *img)
{
    static const char *what[] = {"address", "type"};
    static const char elf[4] = {0x7f, 'E', 'L', 'F'};
    char head[4];
    int last_b = 0;

    if (!isatty(2))
        return;
    for (int k = 0; k < 2; k++)
        if (!plain_hex(argv[3 + k]))
            fprintf(stderr,
                    "warning: %s '%s' is not a hexadecimal number of 1 to 8 digits; using "
                    "0x%0*x\r\n",
                    what[k], argv[3 + k], k ? 2 : 8, (unsigned)atox(argv[3 + k]));

    for (int i = 5; i < argc - 1; i++)
        if (strcmp(argv[i], "-b") == 0)
            last_b = i;
    if (last_b && !plain_decimal(argv[last_b + 1]))
        fprintf(stderr, "warning: baud rate '%s' is not a decimal number; using %d\r\n",
                argv[last_b + 1], atoi(argv[last_b + 1]));
    for (int i = 5; i + 1 < argc; i += 2) {
        int a = scanned(argc, argv, i), b = scanned(argc, argv, i + 1);
        if (!a && !b)
            fprintf(stderr, "warning: '%s %s' passed over: the options are -b and -t\r\n", argv[i],
                    argv[i + 1]);
        else if (!a || !b)
            fprintf(stderr, "warning: '%s' passed over: the options are -b and -t\r\n",
                    argv[a ? i + 1 : i]);
    }

    if (pread(fileno(img), head, 4, 0) == 4 && memcmp(head, elf, 4) == 0)
        fprintf(stderr,
                "warning: '%s' is an ELF file, sent as it is; the board wants a raw image: "
                "objcopy -O binary %s image.bin\r\n",
                argv[2], argv[2]);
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
    int piece, shown, col;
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
    col = printf("uploading data... ");
    piece = serial_piece();
    shown = isatty(2);
    // On a terminal that shows both, the text must be there before the progress below it.
    if (shown && same_terminal(1, 2)) {
        fflush(stdout);
        progress_col = col;
    }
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

// Bridges the terminal and the link until CTRL+D, the terminal's end, or a signal.
[[noreturn]] static void terminal_mode(void)
{
    unsigned char c;
    unsigned char buf[512];

    for (;;) {
        int r = io_read(&c);
        if (r == 1) {
            if (c == 0x04)
                sig_handler(2);
            serial_tx(&c, 1);
            sig_point();
            continue;
        }
        if (r == 0 && tio_ended())
            sig_handler(2);
        int n = serial_rx(buf, sizeof buf);
        for (int i = 0; i < n; i++)
            tio_putchar(buf[i]);
        // A full buffer means the library holds more from the same transfer: serve it at
        // once, or the adapter's small receive buffer overflows meanwhile.
        if (n == (int)sizeof buf)
            sig_point();
        else
            sig_pause();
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
    warn_person(argc, argv, fd0);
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
        terminal_mode();
    }
    sig_handler(2);
}
