// The engine's number renderers. They are private to its unit, so the unit is compiled
// into this test.
#include "x_printf.cpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

// Fills an output buffer before a renderer runs, so a byte written beyond the counted text no
// longer holds this value. It does not occur in digits, padding, inf or nan, so an overrun with
// such text cannot pass for untouched memory.
const char kGuard = '\x5a';

// Zeroes the whole spec first, then sets the given fields. The optional arguments run width,
// flags, prec, upper, so conv(16, 8, 2) is base 16 in a field of 8 with flags 2 and gives
// "0000beef" for 48879.
cvrt_spec conv(uint32_t base, uint32_t width = 0, uint32_t flags = 0, uint32_t prec = 0,
               uint32_t upper = 0)
{
    cvrt_spec s = {};
    s.base = base;
    s.width = width;
    s.flags = flags;
    s.prec = prec;
    s.upper = upper;
    return s;
}

// The count returned includes the terminating NUL, unlike the renderers' own counts, so a caller
// has to take one off to get the text's length.
int fmt(char *out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = x_vsprintf(out, format, ap);
    va_end(ap);
    return n;
}

// Copies the bit pattern instead of converting the number: 0x3fc00000 becomes 1.5. This lets the
// tables name subnormals, infinities, NaNs and negative zero exactly.
float from_bits(uint32_t w)
{
    float f;
    memcpy(&f, &w, sizeof f);
    return f;
}

// u_intcvrt into a guarded buffer: the count, the NUL after the text and nothing beyond.
std::string int_text(uint32_t v, const cvrt_spec &s)
{
    char out[128];
    memset(out, kGuard, sizeof out);
    int n = u_intcvrt(out, v, &s);
    EXPECT_GE(n, 1);
    EXPECT_LT(n, 100);
    // The EXPECT checks above record a failure but carry on, so this return keeps a bad count from
    // being used as an index or a length below.
    if (n < 1 || n >= 100)
        return "<bad count>";
    EXPECT_EQ(out[n], '\0') << "no NUL after the digits";
    for (size_t i = n + 1; i < sizeof out; i++)
        EXPECT_EQ(out[i], kGuard) << "byte " << i << " written";
    return std::string(out, n);
}

// s_floatcvrt into a guarded buffer: no NUL, nothing past the counted text.
std::string float_text(float v, const cvrt_spec &s)
{
    char out[128];
    memset(out, kGuard, sizeof out);
    int n = s_floatcvrt(out, v, &s);
    EXPECT_GE(n, 1);
    EXPECT_LT(n, 100);
    if (n < 1 || n >= 100)
        return "<bad count>";
    // Starts at n itself, where int_text starts at n + 1: here even a terminating NUL would count
    // as a stray write.
    for (size_t i = n; i < sizeof out; i++)
        EXPECT_EQ(out[i], kGuard) << "byte " << i << " written";
    return std::string(out, n);
}

// Any nonzero flag value in the table turns the fill from spaces to zeros, and a width shorter
// than the digits never cuts them. Bases 0 and 1 act as 2, so 5 gives "101", and bases above 16
// act as 16.
TEST(UIntcvrt, Cases)
{
    const struct {
        uint32_t v;
        cvrt_spec s;
        const char *want;
    } cases[] = {
        {0, conv(10), "0"},
        {0, conv(10, 3), "  0"},
        {0, conv(10, 3, 1), "000"},
        {0, conv(10, 3, 2), "000"},
        {0, conv(10, 3, 4), "000"},
        {0, conv(10, 3, 8), "000"},
        {0, conv(10, 3, 16), "000"},
        {0, conv(10, 0, 8), "0"}, // flags without a width
        {4294967295u, conv(10), "4294967295"},
        {4294967295u, conv(2), "11111111111111111111111111111111"},
        {4294967295u, conv(2, 33, 8), "011111111111111111111111111111111"},
        {48879, conv(16), "beef"},
        {48879, conv(16, 0, 0, 0, 1), "BEEF"},
        {48879, conv(16, 8), "    beef"},
        {48879, conv(16, 8, 2), "0000beef"},
        {48879, conv(16, 8, 8), "0000beef"},
        {74565, conv(16, 2), "12345"},
        {74565, conv(16, 5, 8), "12345"},
        {64, conv(8), "100"},
        {35, conv(3), "1022"},
        {255, conv(15), "120"},
        {5, conv(10, 0, 0, 7), "5"}, // no precision for integers
        // Out of range bases stay inside the 16-character alphabets.
        {5, conv(0), "101"},
        {5, conv(1), "101"},
        {255, conv(17), "ff"},
        {255, conv(36, 0, 0, 0, 1), "FF"},
        {4294967295u, conv(0xffffffffu), "ffffffff"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(int_text(c.v, c.s), c.want);
    }
}

// Against the C library on a sample of values, widths and bases it shares.
TEST(UIntcvrt, AgreesWithTheCLibrary)
{
    std::mt19937 rng(5);
    std::vector<uint32_t> vals = {0, 1, 9, 10, 15, 16, 99, 100, 0x7fffffff, 0x80000000, 0xffffffff};
    // The random shift of 0 to 31 bits spreads the samples over all digit counts. Without it
    // nearly all would be close to full length and padding would rarely be tried.
    for (int i = 0; i < 2000; i++)
        vals.push_back(rng() >> (rng() % 32));
    // Width 1 never pads and 40 always does, as the longest text here is 11 octal digits. The flag
    // values 8 and 16 below both have to match the C library's 0 flag.
    for (uint32_t v : vals)
        for (uint32_t w : {0u, 1u, 7u, 12u, 40u}) {
            char want[64];
            snprintf(want, sizeof want, "%*u", (int)w, v);
            EXPECT_EQ(int_text(v, conv(10, w)), want);
            snprintf(want, sizeof want, "%0*x", (int)w, v);
            EXPECT_EQ(int_text(v, conv(16, w, 8)), want);
            snprintf(want, sizeof want, "%*X", (int)w, v);
            EXPECT_EQ(int_text(v, conv(16, w, 0, 0, 1)), want);
            snprintf(want, sizeof want, "%0*o", (int)w, v);
            EXPECT_EQ(int_text(v, conv(8, w, 16)), want);
        }
}

// The sign stands outside the width: -1.5 in a field of 15 has 11 characters of digits, so four
// spaces follow the minus and the text is 16 long. Precision 0 means all nine digits, as does
// anything above 9. The words inf and nan ignore the precision and are padded with spaces even
// when a flag asks for zeros.
TEST(SFloatcvrt, Cases)
{
    const struct {
        uint32_t bits;
        cvrt_spec s;
        const char *want;
    } cases[] = {
        {0x3fc00000, conv(10), "1.500000000"},
        {0xbfc00000, conv(10), "-1.500000000"},
        {0x3f000000, conv(10), "0.500000000"},
        {0x42c80000, conv(10), "100.000000000"},
        {0x3dcccccd, conv(10), "0.099999901"},   // nearest to 0.1
        {0x40490fd0, conv(10), "3.141590115"},   // nearest to 3.14159
        {0x42f6e979, conv(10), "123.456001280"}, // nearest to 123.456
        {0x4b7fffff, conv(10), "16777215.000000000"},
        {0x3f7fffff, conv(10), "0.999999874"}, // all 23 weights: never 1
        {0x00000000, conv(10), "0.000000000"},
        {0x80000000, conv(10), "-0.000000000"},
        {0x34000000, conv(10), "0.000000119"}, // 2^-23
        {0x33800000, conv(10), "0.000000000"}, // 2^-24
        {0x00000001, conv(10), "0.000000000"}, // subnormal
        {0x807fffff, conv(10), "-0.000000000"},
        {0x40490fd0, conv(10, 0, 0, 3), "3.141"}, // cut, not rounded
        {0x3f7fffff, conv(10, 0, 0, 1), "0.9"},
        {0x40490fd0, conv(10, 0, 0, 9), "3.141590115"},
        {0xbfc00000, conv(10, 15), "-    1.500000000"},
        {0xbfc00000, conv(10, 15, 8), "-00001.500000000"},
        {0xbfc00000, conv(10, 11, 8), "-1.500000000"}, // the width does not count the sign
        {0x3fc00000, conv(10, 5, 0, 2), " 1.50"},
        {0x3fc00000, conv(10, 5, 8, 2), "01.50"},
        {0x3fc00000, conv(10, 5, 2, 2), "01.50"},
        {0x3fc00000, conv(10, 4, 8, 2), "1.50"},
        // Choices beyond the rendered range and the precision's limit.
        {0x3fc00000, conv(10, 0, 0, 10), "1.500000000"},
        {0x3fc00000, conv(10, 0, 0, 0xffffffffu), "1.500000000"},
        {0x4b800000, conv(10), "16777216.000000000"}, // 2^24
        {0x4b800001, conv(10), "16777218.000000000"},
        {0x5f000000, conv(10), "9223372036854775808.000000000"}, // 2^63
        {0x7f000000, conv(10), "170141183460469231731687303715884105728.000000000"},
        {0xff7fffff, conv(10), "-340282346638528859811704183484516925440.000000000"},
        {0x7f800000, conv(10), "inf"},
        {0xff800000, conv(10), "-inf"},
        {0x7fc00000, conv(10), "nan"},
        {0xffc00000, conv(10), "-nan"},
        {0x7f800001, conv(10), "nan"},
        {0x7f800000, conv(10, 6, 8), "   inf"},
        {0xff800000, conv(10, 6, 8, 3), "-   inf"},
        {0x7f000000, conv(10, 44, 8, 2), "00170141183460469231731687303715884105728.00"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(float_text(from_bits(c.bits), c.s), c.want);
    }
}

// Unsigned integers of any size, least significant 32-bit limb first.
struct Big {
    // Kept without zero limbs at the top, so zero is the empty vector. The size comparison in
    // operator< and the end of the loop in dec rely on this, which is why each operation that
    // builds a new value trims it.
    std::vector<uint32_t> l;

    explicit Big(uint64_t v = 0) : l{(uint32_t)v, (uint32_t)(v >> 32)}
    {
        trim();
    }
    void trim()
    {
        while (!l.empty() && l.back() == 0)
            l.pop_back();
    }
    // Limbs past the top read as zero, which lets shr look one limb above the last and sub take a
    // shorter operand.
    uint32_t at(size_t i) const
    {
        return i < l.size() ? l[i] : 0;
    }
    Big shl(unsigned n) const
    {
        Big r;
        // One limb more than the whole-limb shift needs, to catch bits pushed out of the top limb.
        // For 1 shifted by 33 there are three limbs, limb 1 becomes 2, and the empty one is
        // trimmed.
        r.l.assign(l.size() + n / 32 + 1, 0);
        for (size_t i = 0; i < l.size(); i++) {
            uint64_t t = (uint64_t)l[i] << (n % 32);
            r.l[i + n / 32] |= (uint32_t)t;
            r.l[i + n / 32 + 1] |= (uint32_t)(t >> 32);
        }
        r.trim();
        return r;
    }
    Big shr(unsigned n) const
    {
        Big r;
        for (size_t i = n / 32; i < l.size(); i++) {
            // Joins each limb with the one above it, so the bits that move down across the limb
            // boundary are included. A shift past the top skips the loop and leaves zero.
            uint64_t t = ((uint64_t)at(i + 1) << 32 | l[i]) >> (n % 32);
            r.l.push_back((uint32_t)t);
        }
        r.trim();
        return r;
    }
    // The remainder modulo 2^n: shifting down and back up clears the low n bits, and subtracting
    // that leaves just them. 13.low(2) is 13 - 12 = 1. The subtrahend is never larger, as sub
    // requires.
    Big low(unsigned n) const
    {
        return sub(shr(n).shl(n));
    }
    Big mul(uint32_t m) const
    {
        Big r;
        uint64_t carry = 0;
        for (uint32_t x : l) {
            // Cannot overflow: the largest product plus the largest 32-bit carry still fits in 64
            // bits.
            uint64_t t = (uint64_t)x * m + carry;
            r.l.push_back((uint32_t)t);
            carry = t >> 32;
        }
        r.l.push_back((uint32_t)carry);
        r.trim();
        return r;
    }
    Big sub(const Big &b) const // *this must not be below b
    {
        Big r;
        int64_t borrow = 0;
        for (size_t i = 0; i < l.size(); i++) {
            int64_t t = (int64_t)l[i] - b.at(i) - borrow;
            borrow = t < 0;
            // A negative difference gets 2^32 added and borrows one from the next limb. For 2^32 -
            // 1 the low limb is 0 - 1, stored as 0xffffffff, and the upper limb drops to 0.
            r.l.push_back((uint32_t)(t + (borrow << 32)));
        }
        r.trim();
        return r;
    }
    bool operator<(const Big &b) const
    {
        if (l.size() != b.l.size())
            return l.size() < b.l.size();
        for (size_t i = l.size(); i-- > 0;)
            if (l[i] != b.l[i])
                return l[i] < b.l[i];
        return false;
    }
    std::string dec() const
    {
        std::string s;
        Big q = *this;
        // Long division by ten from the top limb down, each pass yielding the next digit from the
        // right. The remainder stays below 10, so every quotient fits its limb. Running the body
        // before the test makes zero print as "0".
        do {
            uint64_t rem = 0;
            for (size_t i = q.l.size(); i-- > 0;) {
                uint64_t t = rem << 32 | q.l[i];
                q.l[i] = (uint32_t)(t / 10);
                rem = t % 10;
            }
            q.trim();
            s.insert(s.begin(), (char)('0' + rem));
        } while (!q.l.empty());
        return s;
    }
};

// Checks one value's text against its exact value v = N / 2^150: the integer digits exact,
// the nine fraction digits D never above the fraction and short of it by less than 126
// units of 10^-9, the weights' shortfall of 999999874 from 10^9.
void check_exact(uint32_t w)
{
    SCOPED_TRACE(testing::Message() << std::hex << "bits 0x" << w);
    uint32_t e = w >> 23 & 0xff, frac = w & 0x7fffff;
    // A normal value is (2^23 + frac) * 2^(e - 150), so N is the significand shifted by e. A
    // subnormal is frac * 2^-149, hence the shift by 1. For 1.5, e is 127 and N is 3 * 2^149,
    // which splits into integer part 1 and remainder 2^149, one half. Exponent 255 has no such
    // value and must not be passed in.
    Big n = e ? Big(frac | 0x800000).shl(e) : Big(frac).shl(1);
    Big ip = n.shr(150), fr = n.low(150);

    std::string t = float_text(from_bits(w), conv(10));
    bool neg = !t.empty() && t[0] == '-';
    EXPECT_EQ(neg, (w >> 31) != 0);
    size_t dot = t.find('.');
    // These two must stop the function, since the substr and stoul calls below need a dot with
    // digits after it.
    ASSERT_NE(dot, std::string::npos) << t;
    ASSERT_EQ(t.size() - dot - 1, 9u) << t;
    // neg serves as the start index, 1 to step over the minus and 0 without one.
    EXPECT_EQ(t.substr(neg, dot - neg), ip.dec());
    uint32_t d = (uint32_t)std::stoul(t.substr(dot + 1));

    // Both sides are scaled by 10^9 * 2^150, so the digits are compared with the true fraction in
    // whole numbers, with no rounding in the check itself.
    Big lo = Big(d).shl(150), exact = fr.mul(1000000000);
    EXPECT_FALSE(exact < lo) << t << ": above the exact fraction";
    // sub needs its operand to be no larger, so the distance is measured only when the digits are
    // not above the exact fraction.
    if (!(exact < lo)) {
        EXPECT_TRUE(exact.sub(lo) < Big(126).shl(150)) << t << ": too far below it";
    }
}

TEST(SFloatcvrt, DigitsAgainstExactValues)
{
    std::mt19937 rng(2);
    std::vector<uint32_t> fracs = {0,        1,        2,        3,        0x000fff, 0x3fffff,
                                   0x400000, 0x400001, 0x555555, 0x2aaaaa, 0x7ffffe, 0x7fffff};
    // Together with the 12 fixed patterns this makes 108 fractions, tried with 255 exponents and
    // both signs: 55080 values.
    for (int i = 0; i < 96; i++)
        fracs.push_back(rng() & 0x7fffff);
    // Every finite exponent: 0 to 150 is the rendered range, above it the exact digits.
    for (uint32_t e = 0; e <= 254; e++)
        for (uint32_t sign : {0u, 1u})
            for (uint32_t f : fracs)
                check_exact(sign << 31 | e << 23 | f);
}

// The interpreter hands the renderers exactly what the directive says.
TEST(SFloatcvrt, ThroughTheInterpreter)
{
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; i++) {
        uint32_t w = rng();
        // Only finite values go on, and these pass through double and back to float unchanged, so
        // both paths render the same number.
        if ((w >> 23 & 0xff) == 0xff)
            continue;
        float f = from_bits(w);
        char out[128];
        int n = fmt(out, "%+20.4f", (double)f);
        // The count from fmt includes the NUL, so n - 1 characters are compared with the
        // renderer's text.
        EXPECT_EQ(std::string(out, n - 1), float_text(f, conv(10, 20, 1, 4)));
    }
}

} // namespace
