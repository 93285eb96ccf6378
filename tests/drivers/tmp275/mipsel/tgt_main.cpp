// Target test program: the shipped driver object on the target ISA, against the simulated
// bus. Runs the conversion table, the bus transactions and every input pair; prints each
// difference and exits 1 on any. With --corrupt it alters one expected value, to show that a
// difference is caught.
#include "../cases.h"
#include "../checks.h"
#include "../sim_bus.h"
#include "tgt_rt.h"
#include "tmp275.h"

// Checks the driver in stages that all count into checks and report through fail(). Table cases go
// through conv(), which compares whole records, and through bus(), which arranges the simulated
// bus, makes one driver call and compares the complete log. pairs() then puts each 16-bit input
// through check_pair() and follows the Fahrenheit extremes. tgt_main() runs the stages in that
// order, adds the call made from C, and turns the failure count into the exit status.
extern "C" int header_c_call(void);

// The firmware's console print: the driver passes fixed texts only.
extern "C" int printf(const char *fmt, ...)
{
    sim_print(fmt);
    return 0;
}

static long checks, failures;
static const char *first;

static void fail(const char *what)
{
    // The pointer is kept, not the text, so what must stay valid until the summary line is
    // printed.
    if (!failures++)
        first = what;
    tgt_put("FAIL ");
    tgt_put(what);
}

static void record(const tmp275_tp_t &t)
{
    char u[2] = {(char)t.u, 0};
    tgt_put(" u ");
    tgt_put(u);
    tgt_put(" s ");
    tgt_put_hex(t.s);
    tgt_put(" i ");
    tgt_put_dec(t.i);
    tgt_put(" f ");
    tgt_put_dec(t.f);
}

static void conv(const char *name, int (*fn)(uint8_t, uint8_t, tmp275_tp_t *), const conv_case &k,
                 const tmp275_tp_t &want)
{
    // The 0xaa fill makes a member the driver leaves unwritten differ from the expected record.
    tmp275_tp_t got = {0xaa, 0xaa, 0xaaaa, 0xaaaa};
    checks++;
    if (fn(k.tr0, k.tr1, &got) == 0 && same_record(got, want))
        return;
    fail(name);
    tgt_put(" ");
    tgt_put_hex(k.tr0);
    tgt_put(",");
    tgt_put_hex(k.tr1);
    tgt_put("\n  want");
    record(want);
    tgt_put("\n  got ");
    record(got);
    tgt_put("\n");
}

static void bus(const bus_case &c)
{
    int r;

    bus_case_arrange(c);
    r = c.op == 'r' ? tmp275_read(c.reg) : tmp275_echo();
    checks++;
    // The log is compared as a whole, so an extra, missing or reordered call fails even when the
    // result is right.
    if (r == c.result && tgt_streq(sim_log(), c.log) && !sim_in_transaction() &&
        sim_violations() == 0)
        return;
    fail(c.name);
    tgt_put("\n  want ");
    tgt_put_dec(c.result);
    tgt_put(": ");
    tgt_put(c.log);
    tgt_put("\n  got  ");
    tgt_put_dec(r);
    tgt_put(": ");
    tgt_put(sim_log());
    tgt_put("\n  violations ");
    tgt_put_dec(sim_violations());
    tgt_put("\n");
}

static void pairs(void)
{
    int32_t lo = 0, hi = 0;
    int at_lo = -1, at_hi = -1;

    for (int p = 0; p < 65536; p++) {
        tmp275_tp_t c, f;
        const char *bad = check_pair((uint8_t)(p >> 8), (uint8_t)p, &c, &f);
        checks++;
        if (bad) {
            fail("pair ");
            tgt_put_hex((unsigned)p >> 8);
            tgt_put(",");
            tgt_put_hex(p & 0xff);
            tgt_put(": ");
            tgt_put(bad);
            tgt_put("\n");
        }
        int32_t v = record_value(f);
        // The strict comparison keeps the first pair that reaches an extreme: 0x7ff0 to 0x7fff
        // convert alike, and 0x7ff0 is reported.
        if (at_lo < 0 || v < lo)
            lo = v, at_lo = p;
        if (at_hi < 0 || v > hi)
            hi = v, at_hi = p;
    }
    checks++;
    // 0x8000 is -128 C, exactly -198.4 F. 0x7ff0 is 127.9375 C, exactly 262.2875 F; the driver's
    // 262.2866 lies 9 ten-thousandths below, the most check_pair() allows.
    if (lo != -1984000 || at_lo != 0x8000 || hi != 2622866 || at_hi != 0x7ff0) {
        fail("Fahrenheit range ends: ");
        tgt_put_dec(lo);
        tgt_put(" ");
        tgt_put_dec(hi);
        tgt_put("\n");
    }
}

int tgt_main(int argc, char **argv)
{
    bool corrupt = argc > 1 && tgt_streq(argv[1], "--corrupt");

    for (const conv_case &k : conv_cases) {
        tmp275_tp_t c = {'c', k.cs, k.ci, k.cf}, f = {'f', k.fs, k.fi, k.ff};
        // Only the first case's Celsius degrees are raised, so a correct driver then gives one
        // failure and exit status 1.
        if (corrupt && &k == conv_cases)
            c.i++;
        conv("xtoc", tmp275_xtoc, k, c);
        conv("xtof", tmp275_xtof, k, f);
    }
    for (const bus_case &c : bus_cases)
        bus(c);
    pairs();
    checks++;
    if (!header_c_call())
        fail("header used from C\n");

    tgt_put("tmp275 target: ");
    tgt_put_dec(checks);
    tgt_put(" checks, ");
    tgt_put_dec(failures);
    tgt_put(" failures");
    if (failures) {
        tgt_put(", first: ");
        tgt_put(first);
    }
    tgt_put("\n");
    // The count itself is no use as a status: only its low eight bits survive, so 256 failures
    // would read as success.
    return failures ? 1 : 0;
}
