// The formatted output engine through its interface: x_vsprintf into a guarded buffer,
// x_printf and x_putchar through a real pty opened with tio_init.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tio.h"
#include "x_printf.h"

namespace
{

const char kGuard = '\x5a'; // fills the output buffer; must survive past the text's NUL

int fmt(char *out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = x_vsprintf(out, format, ap);
    va_end(ap);
    return n;
}

// Runs one x_vsprintf call into a guarded buffer; checks count, NUL and the guard.
std::string render(const std::function<int(char *)> &call, size_t room = 16384)
{
    std::vector<char> out(room, kGuard);
    int n = call(out.data());
    EXPECT_GE(n, 1);
    if (n < 1 || (size_t)n > room)
        return "<bad count>";
    EXPECT_EQ(out[n - 1], '\0');
    for (size_t i = n; i < room; i++)
        if (out[i] != kGuard) {
            ADD_FAILURE() << "byte " << i << " written past the text's NUL at " << n - 1;
            break;
        }
    return std::string(out.data(), n - 1);
}

struct Case {
    std::string want;
    std::function<int(char *)> call;
    const char *call_text;
};
// One row: the expected text (NULs allowed) and the call, kept as text for the trace.
// clang-format off
#define C(want, ...) Case{std::string(want, sizeof(want) - 1), [](char *o) { return fmt(o, __VA_ARGS__); }, #__VA_ARGS__}
// clang-format on

void run_table(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call_text);
        EXPECT_EQ(render(c.call), c.want);
    }
}

TEST(XVsprintf, CountsTheTextAndItsNul)
{
    const struct {
        const char *format;
        int want;
    } cases[] = {{"", 1}, {"abc", 4}, {"%%", 2}, {"%u", 2}, {"%k", 3}, {"x%", 3}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.format);
        std::vector<char> out(64, kGuard);
        EXPECT_EQ(fmt(out.data(), c.format), c.want);
    }
    std::vector<char> out(64, kGuard);
    EXPECT_EQ(fmt(out.data(), "%d", 42), 3);
    EXPECT_EQ(fmt(out.data(), "%s", "hello"), 6);
    EXPECT_EQ(fmt(out.data(), "%5.2f", 1.5), 6);
}

TEST(XVsprintf, IntegersFlagsAndWidth)
{
    run_table({
        C("42", "%d", 42),
        C("4294967254", "%d", -42),
        C("4294967254", "%i", -42),
        C("2147483648", "%d", INT32_MIN),
        C("beef/BEEF", "%x/%X", 48879, 48879),
        C("ffffffff", "%x", -1),
        C("0000beef", "%08x", 48879),
        C("    beef|", "%8x|", 48879),
        C("0000beef|", "%-8x|", 48879),
        C("00042|", "%+5d|", 42),
        C("00042|", "% 5d|", 42),
        C("00042|", "%#5d|", 42),
        C("00042|", "%-+ #05d|", 42), // every flag, repeated ones too
        C("42|", "%+d|", 42),         // a flag without a width does nothing
        C("         5|0000000006|", "%10d|%-10d|", 5, 6),
        C("1010", "%b", 10),
        C("0000000000001010", "%016b", 10),
        C("11111111111111111111111111111111", "%b", -1),
        C("0", "%X", 0),
        C("12345", "%2x", 74565), // the width never cuts
        C("42", "%.5d", 42),      // a precision does nothing for integers
        // The width is a 32-bit field: longer digit strings wrap, 2^32 + 2 to 2.
        C(" 7|", "%4294967298d|", 7),
        C("7|", "%4294967296d|", 7),
        C("     7|", "%18446744073709551622d|", 7), // 2^64 + 6
    });
}

TEST(XVsprintf, CharactersAndStrings)
{
    run_table({
        C("AB", "%c%c", 65, 322), C("A|", "%5c|", 65), C("hi|yo|", "%s|%5s|", "hi", "yo"),
        C("ab|", "%-5s|", "ab"), C("ab|", "%.1s|", "ab"), C("|", "%s|", ""),
        C("(null)|(null)|", "%s|%8s|", (const char *)nullptr, (const char *)nullptr),
        C("a\0b", "a%cb", 0), // stored inside the text and counted
    });
}

TEST(XVsprintf, Floats)
{
    run_table({
        C("1.500000000", "%f", 1.5),
        C("3.141", "%.3f", 3.14159),
        C("3.14159", "%.05f", 3.14159),
        C("3.141590115", "%.0f", 3.14159),
        C("3.141590115", "%.f", 3.14159),
        C("3.141590115", "%.9f", 3.14159),
        C(" 1.50|", "%5.2f|", 1.5),
        C("01.50|", "%05.2f|", 1.5),
        C("-    1.500000000|", "%15f|", -1.5),
        C("-00001.500000000|", "%015f|", -1.5),
        C("1.5|", "%.4294967297f|", 1.5),     // the precision wraps too: 2^32 + 1
        C(" 1.50|", "%4294967301.2f|", 1.5), // width 2^32 + 5
        C("0.099999901", "%f", 0.1), // narrowed to the float nearest 0.1
        C("1.500000000", "%lf", 1.5),
        C("1.500000000", "%Lf", 1.5),
    });
}

TEST(XVsprintf, LengthModifiersChangeNothing)
{
    run_table({
        C("1 2 3 4 5 6 7 8", "%ld %lld %hd %hhd %zd %jd %td %Ld", 1, 2, 3, 4, 5, 6, 7, 8),
        C("7", "%qd", 7),
        C("4294967295", "%lld", -1), // still one 32-bit argument
        C("ff", "%hhx", 255),
    });
}

// Each format ends in "%d" with 3: the 3 shows that what came before took no argument.
TEST(XVsprintf, UnknownAndCutShortDirectives)
{
    run_table({
        C("?hd|3", "%lhd|%d", 3),
        C("?k|3", "%k|%d", 3),
        C("?k|3", "%5k|%d", 3),
        C("?*d|3", "%*d|%d", 3),
        C("?9|", "%5%d|", 9),
        C("?ll|3", "%hll|%d", 3),
        C("uo|3", "%u%o|%d", 3),
        C("u|3", "%08lu|%d", 3),
        C("%$", "%%$"),
        C("x?", "x%"),
        C("?", "%5"),
        C("?", "%l"),
        C("?", "%ll"),
        C("?", "%hh"),
        C("?", "%."),
        C("?", "%-0"),
        C("?", "%5.3"),
    });
}

TEST(XVsprintf, DollarLookAhead)
{
    run_table({
        C("d|3", "%12$d|%d", 3),
        C("|3", "%5d$|%d", 3),
        C("?$d|3", "%1$d|%d", 3),
        C("x", "%$$$x"),
        C("cd", "%ab$cd"),
        C("?a$", "%a$"),
    });
}

// Past 2^24 the digits stay exact; non-finite values are words; precisions above 9 act as 9.
TEST(XVsprintf, FloatsBeyondTheRange)
{
    run_table({
        C("16777216.000000000", "%f", 16777216.0),
        C("16777216.000000000", "%f", 16777217.0), // rounds to the nearest float
        C("16777218.000000000", "%f", 16777218.0),
        C("10000000000.000000000", "%f", 1e10),
        C("-340282346638528859811704183484516925440.000000000", "%f", -3.4028234663852886e38),
        C("inf|-inf|", "%f|%f|", (double)INFINITY, -(double)INFINITY),
        C("inf", "%f", 1e300), // too large for a float
        C("nan|-nan|", "%f|%f|", (double)NAN, -(double)NAN),
        C("   inf|-   inf|", "%6f|%06f|", (double)INFINITY, -(double)INFINITY),
        C("inf", "%.3f", (double)INFINITY),
        C("1.500000000", "%.12f", 1.5),
        C("1.500000000", "%.99999999999f", 1.5),
    });
}

TEST(XVsprintf, WideFieldsAndLongTexts)
{
    std::string want = std::string(1998, ' ') + "42|" + std::string(2990, '0') + "beef|";
    EXPECT_EQ(render([](char *o) { return fmt(o, "%2000d|%+2994x|", 42, 48879); }), want);
    want = "-" + std::string(2489, '0') + "1.500000000";
    EXPECT_EQ(render([](char *o) { return fmt(o, "%02500f", -1.5); }), want);

    std::string longs(5000, 'q');
    want = longs + "|" + longs;
    EXPECT_EQ(render([&](char *o) { return fmt(o, "%s|%s", longs.c_str(), longs.c_str()); }), want);
}

// Exactly the text and its NUL: a buffer of that size is enough, under AddressSanitizer too.
TEST(XVsprintf, ExactRoomIsEnough)
{
    const struct {
        const char *want;
        std::function<int(char *)> call;
    } cases[] = {
        {"0000beef", [](char *o) { return fmt(o, "%08x", 48879); }},
        {"7", [](char *o) { return fmt(o, "%d", 7); }},
        {"-0.5", [](char *o) { return fmt(o, "%.1f", -0.5); }},
        {"inf", [](char *o) { return fmt(o, "%f", (double)INFINITY); }},
        {"?", [](char *o) { return fmt(o, "%"); }},
    };
    for (auto &c : cases) {
        size_t n = strlen(c.want) + 1;
        std::unique_ptr<char[]> out(new char[n]);
        EXPECT_EQ(c.call(out.get()), (int)n);
        EXPECT_STREQ(out.get(), c.want);
    }
}

// A pty whose slave is opened by tio_init; output processing is off, so the bytes arrive
// on the master exactly as written.
class XPrintfPty : public ::testing::Test
{
  protected:
    int master = -1;
    int hold = -1; // keeps the slave open across tio_exit

    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        std::string path = ptsname(master);
        hold = open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(hold, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(hold, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(hold, TCSANOW, &t), 0);
        ASSERT_GE(tio_init(path.c_str()), 0);
    }

    void TearDown() override
    {
        tio_exit();
        if (hold >= 0)
            close(hold);
        if (master >= 0)
            close(master);
    }

    // Everything written since the last call: a marker byte is sent behind it and the
    // master is read up to the marker. The pty holds far more than any text here.
    std::string written()
    {
        const char kMark = '\x1d';
        tio_putchar(kMark);
        std::string got;
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) {
                ADD_FAILURE() << "no marker after " << got.size() << " bytes";
                return got;
            }
            char b[4096];
            ssize_t n = read(master, b, sizeof b);
            if (n <= 0) {
                ADD_FAILURE() << "master read failed";
                return got;
            }
            got.append(b, n);
            if (got.back() == kMark) {
                got.pop_back();
                return got;
            }
        }
    }
};

TEST_F(XPrintfPty, PutcharWritesTheLowByteAndReturnsItSigned)
{
    const struct {
        int ch;
        char byte;
        int want;
    } cases[] = {
        {0x1E9, '\xe9', -23}, {'A', 'A', 65},   {0x7F, '\x7f', 127}, {0x80, '\x80', -128},
        {0xFF, '\xff', -1},   {0x100, '\0', 0}, {-1, '\xff', -1},    {-23, '\xe9', -23},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ch);
        EXPECT_EQ(x_putchar(c.ch), c.want);
        EXPECT_EQ(written(), std::string(1, c.byte));
    }
}

TEST_F(XPrintfPty, PutcharIgnoresAFailedWrite)
{
    tio_exit(); // the descriptor is closed: the write fails
    EXPECT_EQ(x_putchar(0x1E9), -23);
    EXPECT_EQ(x_putchar('A'), 65);
}

TEST_F(XPrintfPty, PrintfWritesTheText)
{
    EXPECT_EQ(x_printf("abc"), 3);
    EXPECT_EQ(written(), "abc");
    EXPECT_EQ(x_printf(""), 0);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(x_printf("%d|%5s|%08x|%5.2f|%k\r\n", -42, "yo", 48879, 1.5), 33);
    EXPECT_EQ(written(), "4294967254|yo|0000beef| 1.50|?k\r\n");
    EXPECT_EQ(x_printf("%s", "\xe9\x80\xff"), 3);
    EXPECT_EQ(written(), "\xe9\x80\xff");
}

TEST_F(XPrintfPty, PrintfStopsAtANulInTheText)
{
    EXPECT_EQ(x_printf("ab%ccd%s", 0, "ef"), 2);
    EXPECT_EQ(written(), "ab");
    std::string a(1500, 'a');
    EXPECT_EQ(x_printf("%s%c%s", a.c_str(), 0, a.c_str()), 1500); // in a later window
    EXPECT_EQ(written(), a);
}

// Texts past the 1023 characters of one buffer come out whole and in order; the cut falls
// before, inside and after a number.
TEST_F(XPrintfPty, PrintfWritesLongTextsWhole)
{
    for (int k = 960; k <= 1040; k++) {
        SCOPED_TRACE(k);
        std::string a(k, 'a');
        std::string want = render([&](char *o) {
            return fmt(o, "%s%08x|%-12f|%s|%b", a.c_str(), 48879, -1.5, "xyz", 5);
        });
        EXPECT_EQ(x_printf("%s%08x|%-12f|%s|%b", a.c_str(), 48879, -1.5, "xyz", 5),
                  (int)want.size());
        EXPECT_EQ(written(), want);
    }
    std::string b(3000, 'b');
    EXPECT_EQ(x_printf("%s<%s>", b.c_str(), b.c_str()), 6002);
    EXPECT_EQ(written(), b + "<" + b + ">");
}

// A field wider than the whole buffer: the fill streams out between sign and digits.
TEST_F(XPrintfPty, PrintfWritesFieldsWiderThanItsBuffer)
{
    const struct {
        std::string want;
        std::function<int()> call;
    } cases[] = {
        {std::string(2998, ' ') + "42|", [] { return x_printf("%3000d|", 42); }},
        {std::string(1996, '0') + "BEEF", [] { return x_printf("%#2000X", 48879); }},
        {"-" + std::string(2489, '0') + "1.500000000", [] { return x_printf("%+2500f", -1.5); }},
        {"-" + std::string(2489, ' ') + "1.500000000", [] { return x_printf("%2500f", -1.5); }},
        {"x" + std::string(1997, ' ') + "inf", [] { return x_printf("x%02000f", 1e300); }},
        {std::string(1022, ' ') + "7", [] { return x_printf("%1023d", 7); }},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.call(), (int)c.want.size());
        EXPECT_EQ(written(), c.want);
    }
}

} // namespace
