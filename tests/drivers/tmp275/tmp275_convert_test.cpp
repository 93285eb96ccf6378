// The conversions: the worked table, then every one of the 65536 input pairs against exact
// arithmetic.
#include <string>

#include <gtest/gtest.h>

#include "cases.h"
#include "checks.h"
#include "tmp275.h"

// Tests the conversions from two sides: Table compares listed inputs with listed records, and
// Exhaustive holds every input to the properties in check_pair(). That second check rests on
// exact_c() and exact_f(), which Exact pins to fixed numbers. Records are compared as text made by
// show(), so a mismatch prints readable values.
extern "C" int header_c_call(void);

void PrintTo(const conv_case &k, std::ostream *os)
{
    char b[16];
    snprintf(b, sizeof b, "0x%02X, 0x%02X", k.tr0, k.tr1);
    *os << b;
}

namespace
{

std::string show(const tmp275_tp_t &t)
{
    char b[48];
    // Four padded digits keep the fraction's scale: an f of 625 shows as .0625.
    snprintf(b, sizeof b, "u %c s 0x%02x %u.%04u", t.u, t.s, t.i, t.f);
    return b;
}

std::string show(char u, uint8_t s, unsigned i, unsigned f)
{
    return show(tmp275_tp_t{(uint8_t)u, s, (uint16_t)i, (uint16_t)f});
}

class Table : public testing::TestWithParam<conv_case>
{
};

TEST_P(Table, BothUnits)
{
    const conv_case &k = GetParam();
    // The fill makes a member that a conversion fails to write show up as a mismatch.
    tmp275_tp_t c = {0xaa, 0xaa, 0xaaaa, 0xaaaa}, f = c;
    EXPECT_EQ(tmp275_xtoc(k.tr0, k.tr1, &c), 0);
    EXPECT_EQ(tmp275_xtof(k.tr0, k.tr1, &f), 0);
    EXPECT_EQ(show(c), show('c', k.cs, k.ci, k.cf));
    EXPECT_EQ(show(f), show('f', k.fs, k.fi, k.ff));
}

INSTANTIATE_TEST_SUITE_P(, Table, testing::ValuesIn(conv_cases),
                         [](const testing::TestParamInfo<conv_case> &i) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, so two table entries with the same bytes would clash.
                             char b[16];
                             snprintf(b, sizeof b, "x%02X%02X", i.param.tr0, i.param.tr1);
                             return std::string(b);
                         });

TEST(Exhaustive, EveryPairHoldsEveryProperty)
{
    int failures = 0;
    for (int p = 0; p < 65536; p++) {
        tmp275_tp_t c, f;
        const char *bad = check_pair((uint8_t)(p >> 8), (uint8_t)p, &c, &f);
        // Only the first ten bad pairs are printed, but failures goes on counting the rest.
        if (bad && failures++ < 10)
            ADD_FAILURE() << "0x" << std::hex << p << ": " << bad << "; got " << show(c) << ", "
                          << show(f);
    }
    EXPECT_EQ(failures, 0);
}

// The ends of the Fahrenheit range, and the pairs that reach them.
TEST(Exhaustive, FahrenheitRangeEnds)
{
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    int at_lo = -1, at_hi = -1;
    for (int p = 0; p < 65536; p++) {
        tmp275_tp_t f;
        tmp275_xtof((uint8_t)(p >> 8), (uint8_t)p, &f);
        int32_t v = record_value(f);
        if (v < lo)
            lo = v, at_lo = p;
        if (v > hi)
            hi = v, at_hi = p;
    }
    EXPECT_EQ(lo, -1984000);
    EXPECT_EQ(at_lo, 0x8000);
    // Nine ten-thousandths below the exact 2622875 that KnownValues checks for the same pair.
    EXPECT_EQ(hi, 2622866);
    EXPECT_EQ(at_hi, 0x7ff0);
}

// The oracle against values worked by hand, so that it is not trusted blindly.
TEST(Exact, KnownValues)
{
    EXPECT_EQ(exact_c(0x19, 0x10), 250625);
    // 0xfff0 is -16 as a signed register, so -1 sixteenth, or -0.0625 C.
    EXPECT_EQ(exact_c(0xff, 0xf0), -625);
    EXPECT_EQ(exact_c(0x80, 0x00), -1280000);
    EXPECT_EQ(exact_f(0x00, 0x10), 321125);  // 32.1125
    EXPECT_EQ(exact_f(0xee, 0x30), -625);    // -17.8125 C is -0.0625 F
    EXPECT_EQ(exact_f(0x7f, 0xf0), 2622875); // 262.2875
}

TEST(Header, UsableFromC)
{
    EXPECT_EQ(header_c_call(), 1);
}

} // namespace
