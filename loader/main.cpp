// Main module: the command line, the image file, the download handshake, the terminal mode
// and the one shutdown path, sig_handler.
//
// Signal safety: an ending signal (SIGINT, SIGTERM, SIGHUP, the answer's alarm) is only
// noted by sig_end; the main flow runs the shutdown path at its next safe point (sig_point),
// where it holds no lock of stdio, the allocator or the link library. Most waits come back to
// one within a poll interval or an upload piece. A link transfer that the adapter does not
// complete (the libraries retry an interrupted wait until their 5 s limit) or an output that
// takes nothing does not: if no safe point comes within END_WAIT_MS, sig_last ends the run
// with async-signal-safe calls only: the terminal put back, the shutdown's text written if
// the output takes it, _exit with the run's status. A second ending signal does so at once.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "adapter.h"
#include "serial.h"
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
// The pause of the polling loops and the terminal mode's timings: tio.h.

// After an ending signal the orderly end has this long to begin and finish; then sig_last.
static const long END_WAIT_MS = 250;
// A write of sig_last that the output does not take is given up after this.
static const long LAST_WRITE_MS = 20;

// The signals that end the run through the shutdown path. A user's signal that was ignored
// when the loader started (nohup, a background job) stays ignored; the alarm is our own.
static const int end_sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};
// Signals whose default action ends the process: the terminal is put back first. Faults of
// the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are left to the
// default action and the sanitizers' reports.
static const int fatal_sigs[] = {SIGQUIT, SIGABRT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGXCPU,
                                 SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};

static FILE *fd0;                         // the image file while it is open
static unsigned char *bin;                // the image buffer, exactly the image size
static int fdT;                           // the terminal's descriptor as tio_init returned it
static int tty_open;                      // fdT is a descriptor tio_init opened; 0 is a valid one
static volatile sig_atomic_t status = 1;  // exit status of the end: 0 once the upload is complete
static volatile sig_atomic_t ending;      // the first ending signal, 0 while none came
static volatile sig_atomic_t end_sig;     // whose text the end prints, once the path runs
static volatile sig_atomic_t said;        // the end's text is out
static volatile sig_atomic_t awaiting;    // the alarm counts: the answer is awaited
static volatile sig_atomic_t progress_on; // a progress line stands on the standard error
static volatile sig_atomic_t last_run;    // sig_last has begun
static volatile sig_atomic_t last_cut;    // sig_last gives up its writes
static volatile sig_atomic_t last_ticks;
static timer_t late; // the bound of the orderly end
static int late_ok;  // the timer exists
// Set while the progress line stands below the standard output's text: the escapes that
// take the cursor back to that text's end, where "done" or the end's text follows.
static char progress_back[16];

[[noreturn]] static void sig_handler(int sig);

// Lets a noted ending signal run the shutdown path here, where nothing is half done.
static void sig_point(void)
{
    if (ending)
        sig_handler(ending);
}

// The pause of the polling loops; a signal cuts it short.
static void sig_pause(void)
{
    usleep(POLL_US);
    sig_point();
}

static void late_arm(long first_ms, long then_ms)
{
    struct itimerspec t = {{then_ms / 1000, then_ms % 1000 * 1000000},
                           {first_ms / 1000, first_ms % 1000 * 1000000}};
    timer_settime(late, 0, &t, NULL);
}

// Writes all of s; in sig_last, gives up after LAST_WRITE_MS. Async-signal-safe.
static void put(int fd, const char *s, size_t n)
{
    if (last_run) {
        last_cut = 0;
        late_arm(LAST_WRITE_MS, LAST_WRITE_MS);
    }
    while (n > 0 && !last_cut) {
        ssize_t r = write(fd, s, n);
        if (r > 0) {
            s += r;
            n -= (size_t)r;
        } else if (r == 0 || errno != EINTR) {
            return;
        }
    }
}

// The end's text, by the signal (only the alarm has its own), after the progress line's
// erasure; written once, by the shutdown path or by sig_last. Async-signal-safe. In the
// shutdown path a second ending signal waits until the text is out and noted so (it would
// otherwise be delivered as a write returns, before said is set, and sig_last would write
// the text again); the end's bound stays open, so that a write the output never takes is
// still cut short, with nothing written yet.
static void end_text(int sig)
{
    static const char erase[] = "\r\033[K", timeout[] = "\ntimeout\n\n", blank[] = "\n\n";
    sigset_t ends, old;

    sigemptyset(&ends);
    if (!last_run)
        for (int s : end_sigs)
            sigaddset(&ends, s);
    sigprocmask(SIG_BLOCK, &ends, &old);
    if (progress_on) {
        put(2, erase, sizeof erase - 1);
        put(2, progress_back, strlen(progress_back));
    }
    progress_on = 0;
    if (sig == SIGALRM)
        put(1, timeout, sizeof timeout - 1);
    else
        put(1, blank, sizeof blank - 1);
    said = 1;
    sigprocmask(SIG_SETMASK, &old, NULL);
}

// The last resort: async-signal-safe calls only. The terminal first, since a write may be
// given up; the adapter is released by the process's end.
[[noreturn]] static void sig_last(void)
{
    sigset_t tick;

    last_run = 1;
    sigemptyset(&tick);
    sigaddset(&tick, SIGRTMIN); // blocked when a second ending signal got here
    sigprocmask(SIG_UNBLOCK, &tick, NULL);
    tio_restore();
    if (!said)
        end_text(end_sig ? end_sig : ending);
    _exit(status);
}

// The handler of the ending signals: notes the first and bounds the end; a second ends the
// run at once. An alarm outside the answer's wait, or after another end, is void.
static void sig_end(int sig)
{
    int e = errno;

    if (sig == SIGALRM && (!awaiting || ending))
        return;
    if (ending)
        sig_last();
    ending = sig;
    tio_wake(); // the terminal mode may be about to sleep until data comes
    if (!late_ok)
        sig_last();
    late_arm(END_WAIT_MS, 0);
    errno = e;
}

// The bound ran out: the orderly end did not come, or a write of sig_last waits.
static void sig_late(int)
{
    if (!last_run)
        sig_last();
    last_cut = 1;
    if (++last_ticks > 6)
        _exit(status);
}

// Puts the terminal back, then lets the signal take its default action. SIGPIPE from our
// own write (the reader of the output has gone) is not one: the write fails, the run goes on.
static void sig_fatal(int sig, siginfo_t *si, void *)
{
    if (sig == SIGPIPE && si->si_pid == getpid())
        return;
    tio_restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Installs the handler of the fatal signals, leaving one that is ignored ignored. From the
// start, so that a closed output cannot end the run before anything else.
static void sig_fatal_install(void)
{
    struct sigaction sa, old;

    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = sig_fatal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    for (int s : fatal_sigs) {
        sigaction(s, NULL, &old);
        if (old.sa_handler != SIG_IGN)
            sigaction(s, &sa, NULL);
    }
}

// A continue after a stop: a job-control shell has put its own settings on the terminal.
static void sig_cont(int)
{
    int e = errno;
    tio_raw_again();
    errno = e;
}

// Installs the handlers of the ending signals and the bound of the end, leaving a user's
// signal that is ignored ignored, and the continue's.
static void sig_install(void)
{
    struct sigaction sa, old;
    struct sigevent ev;
    sigset_t ends;

    memset(&ev, 0, sizeof ev);
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGRTMIN;
    late_ok = timer_create(CLOCK_MONOTONIC, &ev, &late) == 0;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_late;
    sa.sa_flags = SA_NODEFER; // no restart: a tick cuts a write of sig_last short
    sigaction(SIGRTMIN, &sa, NULL);

    sigemptyset(&ends);
    for (int s : end_sigs)
        sigaddset(&ends, s);
    sigaddset(&ends, SIGRTMIN);
    for (int s : end_sigs) {
        sigaction(s, NULL, &old);
        if (old.sa_handler == SIG_IGN && s != SIGALRM)
            continue;
        sa.sa_handler = sig_end;
        sa.sa_mask = ends;
        sa.sa_flags = SA_RESTART; // an output that takes its text slowly still gets it
        sigaction(s, &sa, NULL);
    }
    sa.sa_handler = sig_cont;
    sigaction(SIGCONT, &sa, NULL);
    sigprocmask(SIG_UNBLOCK, &ends, NULL);
}

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The progress line's fields, in the order shown, and the order they are dropped in when the
// terminal is too narrow for all: the rate first, then the bytes, then the time left; the
// percentage stays while anything fits.
enum { P_PERCENT, P_BYTES, P_RATE, P_LEFT, P_FIELDS };
static const int p_drop[] = {P_RATE, P_BYTES, P_LEFT};
static const int P_WIDE = 80; // when the terminal does not tell its width

static volatile sig_atomic_t winch = 1; // the width is to be asked again (at the first redraw)
static int p_cols;                      // the standard error's width, once asked

static void sig_winch(int)
{
    winch = 1;
}

// The standard error's width in columns, asked again after a resize.
static int progress_cols(void)
{
    struct winsize ws;

    if (winch) {
        winch = 0;
        p_cols = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : P_WIDE;
    }
    return p_cols;
}

static void progress_erase(void)
{
    if (progress_on)
        fprintf(stderr, "\r\033[K%s", progress_back);
    progress_on = 0;
}

// Redraws the upload's progress line on the standard error, at most ten times a second; the
// standard output and the link never see it. Only for a terminal there. The line stays below
// the terminal's width, so that it never wraps; when not even the percentage fits, or the
// text it stands below no longer fits on its row, none is shown.
static void progress(uint32_t sent, uint32_t size, double t0, int col)
{
    static double last;
    double now = seconds(), rate;
    unsigned left;
    char f[P_FIELDS][48], line[4 * 48];
    int len[P_FIELDS], room, total = 0, at = 0;
    int on[P_FIELDS] = {1, 1, 1, 1};

    if (now - last < 0.1 && sent < size)
        return;
    last = now;
    rate = now > t0 ? sent / (now - t0) : 0;
    left = rate > 0 ? (unsigned)((size - sent) / rate + 0.5) : 0;
    len[P_PERCENT] =
        snprintf(f[P_PERCENT], sizeof f[0], "%3u%%", (unsigned)((uint64_t)sent * 100 / size));
    len[P_BYTES] = snprintf(f[P_BYTES], sizeof f[0], "  %u of %u bytes", sent, size);
    len[P_RATE] = snprintf(f[P_RATE], sizeof f[0], "  %.1f KiB/s", rate / 1024);
    len[P_LEFT] = snprintf(f[P_LEFT], sizeof f[0], "  %u:%02u left", left / 60, left % 60);

    room = progress_cols() - 1; // the last column would wrap on some terminals
    if (room < len[P_PERCENT] || (progress_back[0] && progress_cols() <= col)) {
        progress_erase();
        return;
    }
    for (int i = 0; i < P_FIELDS; i++)
        total += len[i];
    for (int k = 0; total > room; k++) {
        on[p_drop[k]] = 0;
        total -= len[p_drop[k]];
    }
    for (int i = 0; i < P_FIELDS; i++)
        if (on[i])
            at += snprintf(line + at, sizeof line - (size_t)at, "%s", f[i]);
    if (progress_back[0] && !progress_on)
        fputc('\n', stderr);
    progress_on = 1;
    fprintf(stderr, "\r%s\033[K", line);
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
}

// The shutdown path, in the main flow only: releases what is held and ends the process.
// Called directly with 2, and at a safe point with the noted signal; only the alarm has a
// text of its own. Output that CTRL+S stopped on the terminal flows again before the text.
[[noreturn]] static void sig_handler(int sig)
{
    end_sig = sig;
    awaiting = 0;
    if (tty_open) {
        tio_resume();
        tio_drain(); // the board's last output before the end's text
    }
    end_text(sig);
    release();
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
// make of an argument that was likely meant otherwise, and that the image is empty. Scripts
// (no terminal on the standard error) see nothing, and nothing of the run changes. The scan
// repeats the option scan's.
static void warn_person(int argc, char **argv, FILE *img)
{
    static const char *what[] = {"address", "type"};
    static const char elf[4] = {0x7f, 'E', 'L', 'F'};
    char head[4];
    ssize_t got;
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
    if (last_b && !plain_decimal(argv[last_b + 1])) {
        int baud = atoi(argv[last_b + 1]);
        // The library takes no rate of 0 or less: then nothing is used, the run ends.
        if (baud > 0)
            fprintf(stderr, "warning: baud rate '%s' is not a decimal number; using %d\r\n",
                    argv[last_b + 1], baud);
        else
            fprintf(stderr,
                    "warning: baud rate '%s' is not a decimal number; it reads as %d, which the "
                    "library refuses\r\n",
                    argv[last_b + 1], baud);
    }
    for (int i = 5; i + 1 < argc; i += 2) {
        int a = scanned(argc, argv, i), b = scanned(argc, argv, i + 1);
        if (!a && !b)
            fprintf(stderr, "warning: '%s %s' passed over: the options are -b and -t\r\n", argv[i],
                    argv[i + 1]);
        else if (!a || !b)
            fprintf(stderr, "warning: '%s' passed over: the options are -b and -t\r\n",
                    argv[a ? i + 1 : i]);
    }

    got = pread(fileno(img), head, 4, 0);
    if (got == 0)
        fprintf(stderr,
                "warning: '%s' is empty; the request announces size 0 and nothing follows\r\n",
                argv[2]);
    if (got == 4 && memcmp(head, elf, 4) == 0)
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
    unsigned char buf[ANSWER_READ];
    unsigned char resp[ANSWER_LEN] = {0, 0, 0, 0};
    int count = 0;
    int piece, shown, col;
    double t0;

    buf[0] = 'D';
    buf[1] = 'L';
    put_be32(buf + FRAME_ADDR, addr);
    buf[FRAME_FILL] = FRAME_FILLER;
    put_be32(buf + FRAME_SIZE, size);
    memset(buf + FRAME_PAD, FRAME_FILLER, FRAME_PAD_LEN);
    buf[FRAME_TYPE] = type;
    serial_tx(buf, FRAME_LEN);

    awaiting = 1;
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
    awaiting = 0; // from here an alarm is void
    sig_point();  // one that fired during the last read is a timeout: no dump line

    printf("dl |0x%02x|0x%02x|0x%02x|0x%02x|\n", resp[0], resp[1], resp[2], resp[3]);
    if (strncmp((const char *)resp, "ACK", ANSWER_LEN) != 0) {
        printf("\ninvalid response\n");
        sig_handler(2);
    }
    alarm(0);

    printf(" \n");
    col = printf("uploading data... ");
    piece = serial_piece();
    shown = isatty(2);
    if (shown)
        signal(SIGWINCH, sig_winch);
    // On a terminal that shows both, the progress goes below the text, which is already out.
    if (shown && same_terminal(1, 2))
        snprintf(progress_back, sizeof progress_back, "\033[A\033[%dC", col);
    t0 = seconds();
    for (uint32_t off = 0; off < size;) {
        int n = size - off < (uint32_t)piece ? (int)(size - off) : piece;
        int r = serial_tx(img + off, n);
        if (r != n) {
            progress_erase(); // the end's text stands where "done" would
            printf("failed (%d)", r);
            sig_handler(2);
        }
        off += n;
        if (shown)
            progress(off, size, t0, col);
        sig_point();
    }
    progress_erase();
    printf("done");
    return 0;
}

// Typed bytes go out in pieces of at most TYPED_MS of the line and, while a write keeps the
// link unread (libftdi 0.20), no larger than the adapter's transmit buffer either, so that
// the board's echo cannot overflow the receive buffer meanwhile; a link read takes at most
// what one USB transfer brings.
#define TYPED_PIECE 128
#define LINK_BLOCK 4096
#define TX_FIFO 128 // the chip's transmit buffer: the upload's last bytes may still be in it

// Bridges the terminal and the link until CTRL+D, the terminal's end, or a signal. The link
// is read on every pass while the store of waiting output has room. With libftdi 1.x reads
// stay queued on the adapter and writes do not wait, and the loop sleeps in poll on the
// terminal and the link's descriptors until one of them has something; with libftdi 0.20
// each read waits for a USB transfer, and the loop pauses only on a pass where nothing
// moved, since no read is pending during a pause (the adapter's 256-byte receive buffer lasts
// 2.8 ms at 921600 baud). Typed bytes wait only for the line: a piece goes out as soon as
// what went before it needs at most TYPED_LEAD_MS more, each with a time limit of the line
// time it needs; after a typed write that fails or runs out of time, typed bytes are only
// looked through for CTRL+D, which then ends the run at once.
[[noreturn]] static void terminal_mode(int baud, uint32_t size)
{
    unsigned char typed[LINK_BLOCK];
    unsigned char buf[LINK_BLOCK];
    struct pollfd link[SERIAL_FDS];
    const double byte_s = 10.0 / baud; // 8N1
    const int quiet = (int)std::min<long long>(POLL_US, QUIET_BYTES * 10 * 1000000LL / baud);
    const int streams = serial_stream(baud) > 0;
    int piece = std::clamp(baud / 10 * TYPED_MS / 1000, 1, streams ? LINK_BLOCK : TYPED_PIECE);
    // When the line will have carried every byte handed to the adapter.
    double line_free = seconds() + std::min<uint32_t>(size, TX_FIFO) * byte_s;
    int quit = 0, typed_dead = 0, moved = 1;
    int look = 1; // typed input may be there: the last wait said so, or there was none
    // The clock is read only where typed input is handled or the line may still be busy (a
    // system call on some machines): now is the last reading, never later than the time.
    double now = 0;
    // How long typed input must still wait for the line (<= 0: not at all), and whether it is
    // read now: always once a typed write failed, to find CTRL+D.
    auto lead_us = [&]() {
        if (line_free <= now)
            return -TYPED_LEAD_MS * 1000L;
        now = seconds();
        return (long)((line_free - now) * 1e6) - TYPED_LEAD_MS * 1000L;
    };
    auto typing = [&](long lead) {
        return !quit && (typed_dead || (lead <= 0 && serial_sending() < SERIAL_WRITES));
    };

    for (;;) {
        if (look && typing(lead_us())) {
            int r = tio_read(typed, typed_dead ? LINK_BLOCK : piece);
            if (r > 0) {
                const unsigned char *end = (const unsigned char *)memchr(typed, 0x04, (size_t)r);
                int n = end ? (int)(end - typed) : r;
                if (n > 0 && !typed_dead) {
                    now = seconds();
                    line_free = std::max(line_free, now) + n * byte_s;
                    int ms = (int)((line_free - now) * 1000) + TYPED_MARGIN_MS;
                    typed_dead = serial_send(typed, n, ms) != n;
                }
                quit = end != NULL; // the bytes after it are not sent
                moved = 1;
            } else if (r == 0 && tio_ended()) {
                quit = 1;
            }
        }
        if (quit && serial_sending() == 0)
            sig_handler(2);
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
        if (got < 0) {
            sig_pause(); // a link error: an unplugged adapter must not make the loop spin
            look = 1;
            continue;
        }

        int ms, n = serial_fds(link, SERIAL_FDS, &ms);
        look = 1;
        if (!moved || n > 0) {
            long us = streams ? (ms < 0 ? -1 : ms * 1000L) : room > 0 ? quiet : POLL_US;
            long lead = lead_us();
            int polled = typing(lead);
            if (!quit && !typed_dead && lead > 0 && (us < 0 || us > lead))
                us = lead; // typed input waits for the line: then it is read again
            int w = tio_wait(moved ? 0 : (int)us, polled, link, n);
            look = !polled || w < 0 || (w & TIO_TYPED);
            if (n > 0)
                serial_events();
        }
        sig_point();
        moved = 0;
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
    struct stat st;
    const char *tty = NULL;
    int tmode = 0;
    int baud = 9600;
    uint32_t size;

    // Unbuffered, so that no text is held back when a signal or the last resort ends the run.
    setvbuf(stdout, NULL, _IONBF, 0);
    sig_fatal_install();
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
    sig_install();
    sig_point();
    if (read_image(argv[2], size) != 0)
        return fail();
    sig_point();
    if (serial_adapter_check() != 0 || serial_open(baud) != 0)
        return fail();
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
        terminal_mode(baud, size);
    }
    sig_handler(2);
}
