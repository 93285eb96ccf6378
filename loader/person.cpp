// What a person at a terminal sees: see person.h.
#include "person.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "serial.h"

static int shown = -1; // the standard error is a terminal; -1 until asked

static int on_terminal(void)
{
    if (shown < 0)
        shown = isatty(2);
    return shown;
}

// ---- Warnings ----------------------------------------------------------------------------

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

// Why the terminal mode could not open path, found without opening it (an open can raise a
// real serial port's modem lines); NULL when it can. Opened as the terminal module opens it.
static const char *tty_fault(const char *path)
{
    struct stat st;

    if (stat(path, &st) != 0)
        return strerror(errno);
    if (S_ISDIR(st.st_mode))
        return strerror(EISDIR);
    if (access(path, S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) ? R_OK : R_OK | W_OK) != 0)
        return strerror(errno);
    return NULL;
}

void person_warn(const struct cli *c, int image_fd)
{
    static const char *what[] = {"address", "type"};
    static const char elf[4] = {0x7f, 'E', 'L', 'F'};
    const char *texts[] = {c->addr_text, c->type_text};
    const uint32_t values[] = {c->addr, c->type};
    const char *why;
    char head[4];
    ssize_t got;

    if (!on_terminal())
        return;
    for (int k = 0; k < 2; k++)
        if (!plain_hex(texts[k]))
            fprintf(stderr,
                    "warning: %s '%s' is not a hexadecimal number of 1 to 8 digits; using "
                    "0x%0*x\r\n",
                    what[k], texts[k], k ? 2 : 8, (unsigned)values[k]);

    if (c->baud_text && !plain_decimal(c->baud_text)) {
        // The library takes no rate of 0 or less: then nothing is used, the run ends.
        if (c->baud > 0)
            fprintf(stderr, "warning: baud rate '%s' is not a decimal number; using %d\r\n",
                    c->baud_text, c->baud);
        else
            fprintf(stderr,
                    "warning: baud rate '%s' is not a decimal number; it reads as %d, which the "
                    "library refuses\r\n",
                    c->baud_text, c->baud);
    }
    for (int i = 5; i + 1 < c->argc; i += 2) {
        int a = c->scanned[i], b = c->scanned[i + 1];
        if (!a && !b)
            fprintf(stderr, "warning: '%s %s' passed over: the options are -b and -t\r\n",
                    c->argv[i], c->argv[i + 1]);
        else if (!a || !b)
            fprintf(stderr, "warning: '%s' passed over: the options are -b and -t\r\n",
                    c->argv[a ? i + 1 : i]);
    }

    got = pread(image_fd, head, 4, 0);
    if (got == 0)
        fprintf(stderr,
                "warning: '%s' is empty; the request announces size 0 and nothing follows\r\n",
                c->image);
    if (got == 4 && memcmp(head, elf, 4) == 0)
        fprintf(stderr,
                "warning: '%s' is an ELF file, sent as it is; the board wants a raw image: "
                "objcopy -O binary %s image.bin\r\n",
                c->image, c->image);

    // Found only after the upload, the board's first output would be lost.
    if (c->tty && (why = tty_fault(c->tty)) != NULL)
        fprintf(stderr,
                "warning: tty '%s' cannot be opened (%s); the run ends after the upload\r\n",
                c->tty, why);
}

// ---- The upload's progress line ------------------------------------------------------------

// The fields, in the order shown, and the order they are dropped in when the terminal is too
// narrow for all: the rate first, then the bytes, then the time left; the percentage stays
// while anything fits.
enum { P_PERCENT, P_BYTES, P_RATE, P_LEFT, P_FIELDS };
static const int p_drop[] = {P_RATE, P_BYTES, P_LEFT};
static const int P_WIDE = 80; // when the terminal does not tell its width

static volatile sig_atomic_t winch = 1;   // the width is to be asked again (at the first redraw)
static volatile sig_atomic_t progress_on; // the line stands on the standard error
static int p_cols;                        // the standard error's width, once asked
static int p_col;                         // where the standard output's text ends
static double p_t0;
// Set while the progress line stands below the standard output's text: the escapes that
// take the cursor back to that text's end, where "done" or the end's text follows.
static char progress_back[16];

static void sig_winch(int)
{
    winch = 1;
}

static double seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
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

// Descriptors a and b are one and the same terminal.
static int same_terminal(int a, int b)
{
    struct stat sa, sb;

    return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

void person_progress_begin(int col)
{
    p_t0 = seconds();
    p_col = col;
    if (!on_terminal())
        return;
    signal(SIGWINCH, sig_winch);
    // On a terminal that shows both, the progress goes below the text, which is already out.
    if (same_terminal(1, 2))
        snprintf(progress_back, sizeof progress_back, "\033[A\033[%dC", col);
}

void person_progress_erase(void)
{
    char erase[32];
    int n = person_erasure(erase, sizeof erase);

    if (n > 0)
        fwrite(erase, 1, (size_t)n, stderr);
}

// The line stays below the terminal's width, so that it never wraps; when not even the
// percentage fits, or the text it stands below no longer fits on its row, none is shown.
void person_progress(uint32_t sent, uint32_t size)
{
    static double last;
    double now = seconds(), rate;
    unsigned left;
    char f[P_FIELDS][48], line[4 * 48];
    int len[P_FIELDS], room, total = 0, at = 0;
    int on[P_FIELDS] = {1, 1, 1, 1};

    if (!on_terminal() || (now - last < 0.1 && sent < size))
        return;
    last = now;
    rate = now > p_t0 ? sent / (now - p_t0) : 0;
    left = rate > 0 ? (unsigned)((size - sent) / rate + 0.5) : 0;
    len[P_PERCENT] =
        snprintf(f[P_PERCENT], sizeof f[0], "%3u%%", (unsigned)((uint64_t)sent * 100 / size));
    len[P_BYTES] = snprintf(f[P_BYTES], sizeof f[0], "  %u of %u bytes", sent, size);
    len[P_RATE] = snprintf(f[P_RATE], sizeof f[0], "  %.1f KiB/s", rate / 1024);
    len[P_LEFT] = snprintf(f[P_LEFT], sizeof f[0], "  %u:%02u left", left / 60, left % 60);

    room = progress_cols() - 1; // the last column would wrap on some terminals
    if (room < len[P_PERCENT] || (progress_back[0] && progress_cols() <= p_col)) {
        person_progress_erase();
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

// Appends s to buf[*at, n), as far as it fits.
static void add(char *buf, int n, int *at, const char *s)
{
    while (*s && *at < n)
        buf[(*at)++] = *s++;
}

int person_erasure(char *buf, int n)
{
    int at = 0;

    if (!progress_on)
        return 0;
    progress_on = 0;
    add(buf, n, &at, "\r\033[K");
    add(buf, n, &at, progress_back);
    return at;
}

int person_unsent(char *buf, int n)
{
    long count = serial_unsent();
    char digits[24];
    int at = 0, k = (int)sizeof digits - 1;

    if (count <= 0 || shown != 1)
        return 0;
    digits[k] = '\0';
    for (long v = count; v > 0 && k > 0; v /= 10)
        digits[--k] = (char)('0' + v % 10);
    add(buf, n, &at, "warning: ");
    add(buf, n, &at, digits + k);
    add(buf, n, &at,
        count == 1 ? " typed byte was not sent: the adapter did not take it\r\n"
                   : " typed bytes were not sent: the adapter did not take them\r\n");
    return at;
}
