// Formatted output engine: see x_printf.h.
#include "x_printf.h"

#include <stdint.h>
#include <string.h>

#include "tio.h"

// Settings of one directive: filled by the interpreter, read by the renderers.
typedef struct cvrt_spec {
    uint32_t present;   // parts the directive had: 1 flags, 2 width, 4 precision, 8 length
    uint32_t base;      // radix, 2 to 16
    uint32_t upper;     // not 0: digits from chr_upper
    uint32_t dollar_ch; // second character of a skipped "%ab$"
    uint32_t flags;     // "+" 1, "-" 2, "#" 4, "0" 8, " " 16
    uint32_t width;     // minimum field width, 0 for none
    uint32_t prec;      // fraction digits s_floatcvrt keeps, 0 for all nine
    uint32_t lenmod;    // length modifier bits; they change nothing
} cvrt_spec;

static const char *const chr_lower = "0123456789abcdef";
static const char *const chr_upper = "0123456789ABCDEF";

// Longest unsigned float text: 39 integer digits (FLT_MAX), the point, nine digits.
#define X_FLT_TEXT 49

// Any flag character at all, together with a width, fills with "0".
static char x_fillc(const cvrt_spec *cv)
{
    return cv->width && cv->flags ? '0' : ' ';
}

// Digits of v in base b, written backwards so that the last one lands just before end.
// The interpreter's bases get constant divisors, which compile to multiplies and shifts.
static void x_digs(char *end, uint32_t v, uint32_t b, const char *abc)
{
    static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                                "25262728293031323334353637383940414243444546474849"
                                "50515253545556575859606162636465666768697071727374"
                                "75767778798081828384858687888990919293949596979899";

    switch (b) {
    case 10: // two digits a step: half the chain of divisions
        for (; v >= 100; v /= 100) {
            end -= 2;
            memcpy(end, pairs + v % 100 * 2, 2);
        }
        if (v >= 10)
            memcpy(end - 2, pairs + v * 2, 2);
        else
            end[-1] = abc[v];
        break;
    case 16:
        do {
            *--end = abc[v % 16];
            v /= 16;
        } while (v);
        break;
    case 2:
        do {
            *--end = abc[v % 2];
            v /= 2;
        } while (v);
        break;
    default:
        do {
            *--end = abc[v % b];
            v /= b;
        } while (v);
    }
}

// Number of digits of v in base b; from the bit length, without a loop, for the
// interpreter's bases.
static uint32_t x_ndigs(uint32_t v, uint32_t b)
{
    static const uint32_t pow10[10] = {0,      10,      100,      1000,      10000,
                                       100000, 1000000, 10000000, 100000000, 1000000000};
    uint32_t bits = 32 - (uint32_t)__builtin_clz(v | 1);
    uint32_t n = 1;

    switch (b) {
    case 10:
        n = (bits * 1233 >> 12) + 1; // 1233 / 4096 is just above log10(2)
        return n - (v < pow10[n - 1]);
    case 16:
        return (bits + 3) / 4;
    case 2:
        return bits;
    }
    for (; v >= b; v /= b)
        n++;
    return n;
}

// Writes value in cv->base (taken as 2 or 16 when below or above that range),
// right-aligned in cv->width and never cut, then a NUL; out must hold max(width, 32) + 1
// bytes. Returns the characters written, the NUL not counted.
static int u_intcvrt(char *out, uint32_t value, const cvrt_spec *cv)
{
    uint32_t base = cv->base < 2 ? 2 : cv->base > 16 ? 16 : cv->base;
    uint32_t n = x_ndigs(value, base);
    char *o = out;

    if (cv->width > n) {
        memset(o, x_fillc(cv), cv->width - n);
        o += cv->width - n;
    }
    o += n;
    *o = '\0';
    x_digs(o, value, base, cv->upper ? chr_upper : chr_lower);
    return (int)(o - out);
}

// Exact decimal digits of m * 2^s for magnitudes of 2^24 and above (s up to 104), in
// base-10^9 limbs doubled up to 32 places at a time. out must hold 40 bytes.
static int x_bigint(char *out, uint32_t m, uint32_t s, const cvrt_spec *in)
{
    uint32_t limb[5] = {m}; // least significant first; 2^128 has 39 digits
    int top = 0;
    int n;
    cvrt_spec nine = *in;

    while (s) {
        uint32_t step = s < 32 ? s : 32;
        uint64_t carry = 0;
        for (int i = 0; i <= top; i++) {
            uint64_t t = ((uint64_t)limb[i] << step) + carry;
            limb[i] = (uint32_t)(t % 1000000000);
            carry = t / 1000000000;
        }
        for (; carry; carry /= 1000000000)
            limb[++top] = (uint32_t)(carry % 1000000000);
        s -= step;
    }
    n = u_intcvrt(out, limb[top], in);
    nine.width = 9;
    nine.flags |= 8;
    while (top--)
        n += u_intcvrt(out + n, limb[top], &nine);
    return n;
}

// Writes value from its binary32 bits as an optional "-", the fill, the integer digits,
// "." and nine fraction digits (the first prec of them when prec is 1 to 8; cut, not
// rounded); inf and nan as those words, padded with blanks. No NUL. out must hold
// 1 + max(width, 49) bytes. Returns the characters written.
static int s_floatcvrt(char *out, float value, const cvrt_spec *cv)
{
    uint32_t w;
    memcpy(&w, &value, sizeof w);
    uint32_t e = w >> 23 & 0xff;
    uint32_t m = (w & 0x7fffff) | 0x800000; // the leading bit is added for every exponent
    char txt[X_FLT_TEXT + 1];
    char fc = x_fillc(cv);
    char *o = out;
    int n;

    if (w >> 31)
        *o++ = '-';
    if (e == 0xff) {
        memcpy(txt, w & 0x7fffff ? "nan" : "inf", 3);
        n = 3;
        fc = ' ';
    } else {
        cvrt_spec in = {};
        uint32_t ip, f, d = 0, wt = 500000000;

        if (e >= 127) {
            uint32_t k = e - 127;
            ip = k <= 23 ? m >> (23 - k) : 0;
            f = k < 32 ? m << k : 0;
        } else {
            ip = 0;
            f = 127 - e < 32 ? m >> (127 - e) : 0;
        }
        // Bit 22 of f weighs one half; the halved weights fall short from the tenth
        // on and sum to 999999874, so d never carries into the integer part.
        for (int i = 0; i < 23; i++, f <<= 1, wt /= 2)
            if (f & 0x400000)
                d += wt;
        in.base = 10;
        in.flags = cv->flags;
        in.present = cv->present;
        n = e > 150 ? x_bigint(txt, m, e - 150, &in) : u_intcvrt(txt, ip, &in);
        txt[n++] = '.';
        in.width = 9;
        in.flags |= 8;
        in.present |= 1;
        n += u_intcvrt(txt + n, d, &in);
        if (cv->prec && cv->prec < 9)
            n -= 9 - cv->prec;
    }
    if (cv->width > (uint32_t)n) {
        memset(o, fc, cv->width - n);
        o += cv->width - n;
    }
    memcpy(o, txt, n);
    return (int)(o + n - out);
}

// Where one call's text goes: straight into the caller's buffer (lim NULL, x_vsprintf),
// or into x_printf's window, sent to the terminal whenever the next piece would not fit.
struct x_dst {
    char *p;   // next byte of text
    char *win; // start of the window
    char *lim; // end of its text room; one byte more stays for the NUL
    int cut;   // a NUL has been met: nothing more reaches the terminal
    int sent;  // characters written to the terminal
};

// Sends the window to the terminal, up to a NUL of the text, and empties it.
static void x_flush(struct x_dst *d)
{
    for (char *q = d->win; q < d->p && !d->cut; q++) {
        if (*q == '\0') {
            d->cut = 1;
        } else {
            x_putchar(*q);
            d->sent++;
        }
    }
    d->p = d->win;
}

static void x_put(struct x_dst *d, char c)
{
    if (d->p == d->lim)
        x_flush(d);
    *d->p++ = c;
}

// n characters of s; in one copy when the caller sized the buffer.
static void x_write(struct x_dst *d, const char *s, size_t n)
{
    if (!d->lim) {
        memcpy(d->p, s, n);
        d->p += n;
        return;
    }
    while (n--)
        x_put(d, *s++);
}

// Where a renderer may write a number of this width: max(width, 49) + 1 bytes. NULL when
// even an empty window is too small.
static char *x_room(struct x_dst *d, uint32_t width)
{
    uint64_t need = (uint64_t)(width > X_FLT_TEXT ? width : X_FLT_TEXT) + 1;

    if (!d->lim || need <= (uint64_t)(d->lim - d->p))
        return d->p;
    x_flush(d);
    return need <= (uint64_t)(d->lim - d->p) ? d->p : NULL;
}

// A number wider than the window: its unfilled text t, with fill character fc streamed
// between the sign and the digits, where the renderers place it.
static void x_pad(struct x_dst *d, const char *t, int n, uint32_t width, char fc)
{
    int s = t[0] == '-';

    if (s)
        x_put(d, '-');
    for (uint32_t i = n - s; i < width; i++)
        x_put(d, fc);
    for (int i = s; i < n; i++)
        x_put(d, t[i]);
}

static void x_int_wide(struct x_dst *d, const cvrt_spec *cv, uint32_t value)
{
    char t[33];
    cvrt_spec bare = *cv;

    bare.width = 0;
    x_pad(d, t, u_intcvrt(t, value, &bare), cv->width, x_fillc(cv));
}

static void x_flt_wide(struct x_dst *d, const cvrt_spec *cv, float value)
{
    char t[X_FLT_TEXT + 1];
    cvrt_spec bare = *cv;
    int n;

    bare.width = 0;
    n = s_floatcvrt(t, value, &bare);
    x_pad(d, t, n, cv->width, t[n - 1] > '9' ? ' ' : x_fillc(cv)); // inf, nan: blanks
}

static void x_int(struct x_dst *d, const cvrt_spec *cv, uint32_t value)
{
    char *q = x_room(d, cv->width);

    if (q)
        d->p += u_intcvrt(q, value, cv);
    else
        x_int_wide(d, cv, value);
}

static void x_flt(struct x_dst *d, const cvrt_spec *cv, float value)
{
    char *q = x_room(d, cv->width);

    if (q)
        d->p += s_floatcvrt(q, value, cv);
    else
        x_flt_wide(d, cv, value);
}

// Decimal digits at f into *v, modulo 2^32; sets bit in *present when there
// are any. Returns the format past them.
static const char *x_digits(const char *f, uint32_t *v, uint32_t *present, uint32_t bit)
{
    uint32_t n = 0;

    if (*f < '0' || *f > '9') {
        *v = 0;
        return f;
    }
    for (; *f >= '0' && *f <= '9'; f++)
        n = n * 10 + (uint32_t)(*f - '0'); // a 32-bit field: longer digit strings wrap
    *v = n;
    *present |= bit;
    return f;
}

// At most one length modifier; returns the format past it.
static const char *x_lenmod(const char *f, cvrt_spec *cv)
{
    uint32_t bit;
    int len = 1;

    switch (*f) {
    case 'h':
        bit = 1;
        if (f[1] == 'h') {
            bit = 2;
            len = 2;
        }
        break;
    case 'l':
        bit = 4;
        if (f[1] == 'l') {
            bit = 8;
            len = 2;
        }
        break;
    case 'q':
        bit = 8;
        break;
    case 'L':
        bit = 16;
        break;
    case 'j':
        bit = 64;
        break;
    case 'z':
        bit = 128;
        break;
    case 't':
        bit = 256;
        break;
    default:
        cv->lenmod = 0;
        return f;
    }
    cv->lenmod = bit;
    cv->present |= 8;
    return f + len;
}

static uint32_t x_flag(char c)
{
    switch (c) {
    case '+':
        return 1;
    case '-':
        return 2;
    case '#':
        return 4;
    case '0':
        return 8;
    case ' ':
        return 16;
    }
    return 0;
}

static void x_format(struct x_dst *d, const char *f, va_list ap)
{
    cvrt_spec cs = {};
    uint32_t bit;

    while (*f) {
        if (*f != '%') {
            if (d->lim) {
                x_put(d, *f++);
            } else { // the caller sized the buffer: the run of plain text at once
                char *p = d->p;
                do
                    *p++ = *f++;
                while (*f && *f != '%');
                d->p = p;
            }
            continue;
        }
        f++;
        cs.present = cs.dollar_ch = cs.flags = 0;
        if (*f == '%') {
            x_put(d, *f++);
            continue;
        }
        if (f[0] && f[1] && f[2] == '$') { // "%ab$" is dropped, taking no argument
            cs.dollar_ch = (unsigned char)f[1];
            f += 3;
            continue;
        }
        for (; (bit = x_flag(*f)) != 0; f++) {
            cs.flags |= bit;
            cs.present |= 1;
        }
        f = x_digits(f, &cs.width, &cs.present, 2);
        cs.prec = 0;
        if (*f == '.')
            f = x_digits(f + 1, &cs.prec, &cs.present, 4);
        f = x_lenmod(f, &cs);
        cs.upper = 0;
        switch (*f) {
        case 'c':
            x_put(d, (char)va_arg(ap, int));
            break;
        case 'd':
        case 'i':
            cs.base = 10;
            x_int(d, &cs, (uint32_t)va_arg(ap, int));
            break;
        case 'X':
            cs.upper = 1;
            cs.base = 16;
            x_int(d, &cs, (uint32_t)va_arg(ap, int));
            break;
        case 'x':
            cs.base = 16;
            x_int(d, &cs, (uint32_t)va_arg(ap, int));
            break;
        case 'b':
            cs.base = 2;
            x_int(d, &cs, (uint32_t)va_arg(ap, int));
            break;
        case 'f':
            x_flt(d, &cs, (float)va_arg(ap, double));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            x_write(d, s, strlen(s));
            break;
        }
        case 'o':
        case 'u': // no rendering: the letter follows as plain text
            continue;
        default: // the character is read again as format text
            x_put(d, '?');
            continue;
        }
        f++;
    }
}

int x_vsprintf(char *out, const char *format, va_list args)
{
    struct x_dst d = {out, out, NULL, 0, 0};

    x_format(&d, format, args);
    *d.p = '\0';
    return (int)(d.p - out + 1);
}

int x_printf(const char *format, ...)
{
    static char buf[1024]; // keeps the last call's text (its last window when longer)
    struct x_dst d = {buf, buf, buf + sizeof buf - 1, 0, 0};
    va_list ap;

    va_start(ap, format);
    x_format(&d, format, ap);
    va_end(ap);
    *d.p = '\0';
    x_flush(&d);
    return d.sent;
}

int x_putchar(int ch)
{
    int c = ch & 0xff;

    tio_putchar(c);
    return (c ^ 0x80) - 0x80;
}
