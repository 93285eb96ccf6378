// TMP275 driver: see tmp275.h. Built freestanding for the firmware: no C++ runtime, no
// floating point, and printf is the firmware's console print.
#include "tmp275.h"

extern "C" int printf(const char *fmt, ...);

static const int tmp275_addr = 0x90; // 0x48 with A2..A0 tied low, shifted for the R/W bit

// The pointer byte's register numbers; only the configuration register is one byte wide.
enum { tmp275_temp = 0, tmp275_config = 1, tmp275_tlow = 2, tmp275_thigh = 3 };

uint16_t tmp275_read(uint8_t reg)
{
    int err, hi = 0, lo;

    // Every step runs whatever was refused, so the bus always ends stopped.
    i2c_start();
    err = i2c_set_ctrl(tmp275_addr, 0);
    err |= i2c_write_byte(reg);
    i2c_start();
    err |= i2c_set_ctrl(tmp275_addr, 1);
    if (reg != tmp275_config)
        hi = i2c_read_byte(1) & 0xff;
    lo = i2c_read_byte(1) & 0xff;
    i2c_stop();
    if (err)
        printf("tmp275: [read] i2c link error\n");
    return (uint16_t)(hi << 8 | lo);
}

int tmp275_echo(void)
{
    int st;

    i2c_start();
    st = i2c_set_ctrl(tmp275_addr, 0);
    i2c_stop();
    printf(st ? "tmp275: [echo] i2c link error \n" : "tmp275: [echo] i2c link OK \n");
    return st;
}

int tmp275_xtoc(uint8_t tr0, uint8_t tr1, tmp275_tp_t *tp)
{
    unsigned n = (unsigned)tr0 << 4 | tr1 >> 4; // 12-bit two's complement, sixteenths

    tp->u = 'c';
    tp->s = tr0 & 0x80;
    if (tp->s)
        n = 4096 - n;
    tp->i = (uint16_t)(n >> 4);
    tp->f = (uint16_t)((n & 15) * 625);
    return 0;
}

int tmp275_xtof(uint8_t tr0, uint8_t tr1, tmp275_tp_t *tp)
{
    unsigned i, f, r;

    // 1.8 times the Celsius magnitude, then 32 added to the signed value.
    tmp275_xtoc(tr0, tr1, tp);
    tp->u = 'f';
    i = tp->i * 18u;
    r = i % 10;
    i /= 10;
    f = tp->f / 10u * 18; // drops the last decimal: at most 0.0009 F lost
    if (f >= 10000) {
        i++;
        f -= 10000;
    }
    f += r * 1000;
    if (f >= 10000) {
        i++;
        f -= 10000;
    }
    if (!tp->s) {
        i += 32;
    } else if (i > 32 || (i == 32 && f)) {
        i -= 32;
        tp->s = 1;
    } else {
        tp->s = 0;
        if (f) {
            f = 10000 - f;
            i = 31 - i;
        } else {
            i = 32 - i;
        }
    }
    tp->i = (uint16_t)i;
    tp->f = (uint16_t)f;
    return 0;
}
