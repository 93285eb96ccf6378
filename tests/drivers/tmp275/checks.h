// Checks shared by the host tests and the target test program: exact temperatures computed
// from the reading's definition alone, and every property one input pair must satisfy.
#ifndef TMP275_CHECKS_H
#define TMP275_CHECKS_H

#include <stdint.h>

#include "sim_bus.h"
#include "tmp275.h"

// Exact temperatures in ten-thousandths of a degree. Every division here leaves no remainder.
inline int32_t exact_c(uint8_t tr0, uint8_t tr1)
{
    int32_t raw = tr0 << 8 | tr1;
    if (raw & 0x8000)
        raw -= 0x10000;                  // the register as a 16-bit two's complement value
    int32_t n = (raw - (tr1 & 15)) / 16; // its upper 12 bits: sixteenths of a degree
    return n * 10000 / 16;
}

inline int32_t exact_f(uint8_t tr0, uint8_t tr1)
{
    return exact_c(tr0, tr1) * 9 / 5 + 320000;
}

// The signed value of a record in ten-thousandths of a degree.
inline int32_t record_value(const tmp275_tp_t &t)
{
    int32_t m = t.i * 10000 + t.f;
    return t.s ? -m : m;
}

inline bool same_record(const tmp275_tp_t &a, const tmp275_tp_t &b)
{
    return a.u == b.u && a.s == b.s && a.i == b.i && a.f == b.f;
}

// Converts tr0, tr1 both ways and returns the first property that fails, or nullptr. The
// results are left in *c and *f.
inline const char *check_pair(uint8_t tr0, uint8_t tr1, tmp275_tp_t *c, tmp275_tp_t *f)
{
    tmp275_tp_t c2, f2, c3, f3;
    int32_t ec = exact_c(tr0, tr1), ef = exact_f(tr0, tr1);

    *c = tmp275_tp_t{0, 0, 0, 0};
    *f = tmp275_tp_t{0, 0, 0, 0};
    c2 = f2 = tmp275_tp_t{0xff, 0xff, 0xffff, 0xffff};
    if (tmp275_xtoc(tr0, tr1, c) != 0 || tmp275_xtof(tr0, tr1, f) != 0)
        return "result 0";
    if (tmp275_xtoc(tr0, tr1, &c2) != 0 || tmp275_xtof(tr0, tr1, &f2) != 0)
        return "result 0";
    if (!same_record(*c, c2) || !same_record(*f, f2))
        return "every member written, none read";
    if (tmp275_xtoc(tr0, tr1 & 0xf0, &c3) != 0 || tmp275_xtof(tr0, tr1 & 0xf0, &f3) != 0)
        return "result 0";
    if (!same_record(*c, c3) || !same_record(*f, f3))
        return "low four bits of tr1 ignored";
    if (c->u != 'c' || f->u != 'f')
        return "unit letter";
    if (c->f > 9999 || f->f > 9999)
        return "fraction within 0 to 9999";
    if (c->f % 625 != 0)
        return "Celsius fraction a multiple of 625";
    if (record_value(*c) != ec)
        return "Celsius exact";
    if (c->s != (ec < 0 ? 0x80 : 0))
        return "Celsius sign flag 0x80 below zero, else 0";
    if (f->s > 1 || (f->s && f->i == 0 && f->f == 0))
        return "Fahrenheit sign flag 1 below zero, else 0"; // which side: by the bound below
    int32_t d = record_value(*f) - ef;
    if (ec >= 0 ? d < -9 || d > 0 : d < 0 || d > 9)
        return "Fahrenheit within 0.0009 of exact, on the stated side";
    return nullptr;
}

#endif
