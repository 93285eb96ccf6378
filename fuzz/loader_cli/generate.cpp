// Generation of loader_cli_fuzz's cases: see loader_cli.h.
#include <algorithm>
#include <set>

#include "cli_cases.h"
#include "library.h"
#include "loader_cli.h"

// Makes random command lines and fills in the run settings that a case leaves open. structured and
// random_case build new cases and mutate alters an existing one, all drawing on token, which mixes
// file kinds, rates, hex text, fixed words and random bytes. decide_cap and decide_link then
// settle the memory limit and the link; decide_link needs the Front worked out from the same
// arguments, because the rate, image size and terminal determine what it may choose. Every draw
// comes from the caller's Rng, so adding or reordering a draw changes all later cases of a seed.
const std::vector<std::string> image_kinds = {
    "@empty",   "@small",   "@ctrl",       "@word",   "@mid",    "@big",      "@huge4g",
    "@huge",    "@fifo",    "@dir",        "@loop",   "@self",   "@dangling", "@link",
    "@chain",   "@linkdir", "@unreadable", "@locked", "@notdir", "@missing",  "@long",
    "@devnull", "@root",    "@sock",       "@pty",    "@short",  "@ttyfifo",  "@proc"};
// pick is uniform, so an entry listed twice comes up twice as often: @pty and @ttyfifo have 2
// chances in 14 each.
const std::vector<std::string> tty_kinds = {
    "@pty",   "@pty", "@ttyfifo", "@ttyfifo", "@devnull",    "@word", "@ctrl",
    "@empty", "@dir", "@missing", "@small",   "@unreadable", "@root", "@fifo"};
// Words of the command line, and the hexadecimal examples.
const std::vector<std::string> words = [] {
    // Near misses such as "LIBFTDI" and "libftdi " stand beside the exact word, and "%s%n" would
    // show an argument being used as a printf format.
    std::vector<std::string> w = {
        "-v",       "-t",   "-b",     "-x",  "libftdi", "LIBFTDI", "libftdi ", "ftdi",   "",
        "-1",       "9600", "115200", "abc", "-",       "--",      "-tt",      "-b9600", "%s%n",
        "\xff\xfe", "\n",   ".",      "..",  "/",       "-T",      "-B"};
    for (const HexCase &h : hex_cases)
        w.push_back(h.text);
    return w;
}();
// Plain rates are mixed with edge cases of number parsing: 2147483647 is the largest 32-bit int
// and 2147483648 one too many, 4294967296 becomes 0 when cut to 32 bits, and 0x2580 is 9600 in
// hexadecimal.
const std::vector<std::string> baud_words = {"9600",
                                             "115200",
                                             "3000000",
                                             "921600",
                                             "300",
                                             "0",
                                             "-9600",
                                             "abc",
                                             " 57600",
                                             "+19200",
                                             "1500000x",
                                             "0x2580",
                                             "2000000",
                                             "1",
                                             "2147483647",
                                             "2147483648",
                                             "99999999999999999999",
                                             "-2147483648",
                                             "4294967296",
                                             "",
                                             "-t",
                                             "-b",
                                             "1000000",
                                             "460800"};

// Both ends are included. lo must not exceed hi, so callers have to rule out an empty list before
// picking an index from it.
int pick_int(Rng &r, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(r);
}

bool chance(Rng &r, double p)
{
    return std::uniform_real_distribution<double>(0, 1)(r) < p;
}

static std::string random_text(Rng &r)
{
    // One text in twenty is long, 256 to 65536 bytes; the others have at most 24 and may be empty.
    size_t n = chance(r, 0.05) ? (size_t)pick_int(r, 256, 65536) : (size_t)pick_int(r, 0, 24);
    std::string s;
    // The wider range starts at 1 because an argument cannot hold a NUL.
    for (size_t i = 0; i < n; i++)
        s += (char)(chance(r, 0.8) ? pick_int(r, 0x20, 0x7e) : pick_int(r, 1, 255));
    return s;
}

static std::string hex_text(Rng &r)
{
    static const char digits[] = "0123456789abcdefABCDEFxXg-. ";
    // The second draw happens only when the first fails, so 60% get "0x", 12% get "0X" and 28% get
    // no prefix.
    std::string s = chance(r, 0.6) ? "0x" : chance(r, 0.3) ? "0X" : "";
    int n = pick_int(r, 0, 12);
    // Indexes 0 to 21 are the hex digits in both cases, 22 to 27 the six characters that spoil a
    // number. Up to 12 digits can also go past 32 bits.
    for (int i = 0; i < n; i++)
        s += chance(r, 0.9) ? digits[pick_int(r, 0, 21)] : digits[pick_int(r, 22, 27)];
    return s;
}

// The default takes both 5 and 6, so words come up twice as often as each other source.
static std::string token(Rng &r)
{
    switch (pick_int(r, 0, 6)) {
    case 0:
        return pick(r, image_kinds);
    case 1:
        return pick(r, tty_kinds);
    case 2:
        return pick(r, baud_words);
    case 3:
        return hex_text(r);
    case 4:
        return random_text(r);
    default:
        return pick(r, words);
    }
}

// Gives argv[0]: the real path in 85% of cases, random text in 7.5%, and "./ld" or an empty string
// in 3.75% each.
static std::string program(Rng &r)
{
    if (chance(r, 0.85))
        return loader_path;
    return chance(r, 0.5) ? std::string(chance(r, 0.5) ? "./ld" : "") : random_text(r);
}

Case structured(Rng &r)
{
    Case c;
    c.origin = "structured";
    static const std::vector<std::string> readable = {"@empty", "@small", "@ctrl",
                                                      "@word",  "@link",  "@chain"};
    // Half the images come from the readable list, 45% from all the kinds and 5% from any token,
    // so that many runs get past the image checks to the later stages.
    std::string image = chance(r, 0.5)   ? pick(r, readable)
                        : chance(r, 0.9) ? pick(r, image_kinds)
                                         : token(r);
    // A braced list is evaluated left to right, so the order of the draws is fixed. These five
    // arguments come before any option.
    c.args = {program(r), chance(r, 0.85) ? "libftdi" : token(r), image, hex_text(r), hex_text(r)};
    int pairs = pick_int(r, 0, 3);
    for (int i = 0; i < pairs; i++) {
        switch (pick_int(r, 0, 5)) {
        case 0:
        case 1:
            c.args.insert(c.args.end(), {"-b", pick(r, baud_words)});
            break;
        case 2:
        case 3:
            c.args.insert(c.args.end(), {"-t", pick(r, tty_kinds)});
            break;
        case 4: // a value that is also an option name: "-b -t PATH X"
            // Four arguments at once, so the total stays odd like after the pairs; only the extra
            // argument further down makes it even.
            c.args.insert(c.args.end(), {"-b", "-t", pick(r, tty_kinds), token(r)});
            break;
        default:
            c.args.insert(c.args.end(), {token(r), token(r)});
        }
    }
    if (chance(r, 0.1))
        c.args.push_back(chance(r, 0.5) ? "-t" : token(r)); // an even count
    return c;
}

Case random_case(Rng &r)
{
    Case c;
    c.origin = "random";
    // With 0 the vector is empty and lacks even argv[0].
    int n = pick_int(r, 0, 11);
    for (int i = 0; i < n; i++)
        c.args.push_back(i == 0 ? program(r) : token(r));
    return c;
}

// Only the arguments and the user carry over. Link, cap, answer and outcome return to their
// defaults, since an outcome written for the old arguments need not hold for the new ones.
void mutate(Case &c, Rng &r)
{
    Case fresh;
    fresh.args = c.args;
    fresh.nobody = c.nobody;
    fresh.origin = c.origin + "+mutated";
    c = fresh;
    int rounds = pick_int(r, 1, 3);
    for (int k = 0; k < rounds; k++) {
        // Taken anew each round, because the round before may have added or removed an argument.
        int n = (int)c.args.size();
        // With no arguments i is only a placeholder, and the cases that index with it test n
        // first.
        int i = n ? pick_int(r, 0, n - 1) : 0;
        switch (pick_int(r, 0, 7)) {
        case 0:
            if (n)
                c.args[(size_t)i] = token(r);
            break;
        case 1:
            // The position may be n itself, which appends.
            c.args.insert(c.args.begin() + pick_int(r, 0, n), token(r));
            break;
        case 2:
            if (n)
                c.args.erase(c.args.begin() + i);
            break;
        case 3:
            // insert copes with a value that lies in the same vector, so the argument is doubled
            // correctly even when the storage moves.
            if (n)
                c.args.insert(c.args.begin() + i, c.args[(size_t)i]);
            break;
        case 4:
            // Both positions may be the same, and the round then changes nothing.
            if (n > 1)
                std::swap(c.args[(size_t)i], c.args[(size_t)pick_int(r, 0, n - 1)]);
            break;
        case 5: // one byte changed, added or removed
            if (n) {
                std::string &a = c.args[(size_t)i];
                size_t at = a.empty() ? 0 : (size_t)pick_int(r, 0, (int)a.size() - 1);
                // An empty argument has no byte to change or remove, so it can only gain one.
                int how = a.empty() ? 1 : pick_int(r, 0, 2);
                char ch = (char)pick_int(r, 1, 255);
                if (how == 0)
                    a[at] = ch;
                else if (how == 1)
                    a.insert(a.begin() + (long)at, ch);
                else
                    a.erase(at, 1);
            }
            break;
        case 6:
            c.nobody = !c.nobody;
            break;
        default:
            if (n)
                c.args[(size_t)i] = pick(r, chance(r, 0.5) ? image_kinds : tty_kinds);
        }
    }
}

void decide_cap(Case &c, Rng &r)
{
#ifdef LOADER_SANITIZED
    // A limit the case brings along is kept. 32 MB is less than the 40 MB of @mid, and 1024 MB
    // less than the 3 GB of @big.
    if (!c.cap_mb)
        c.cap_mb = chance(r, 0.2) ? 32 : 1024;
#else
    // An address space limit instead: much lower would stop the loader's start, and an
    // outcome written for a lower limit no longer holds.
    (void)r;
    // Must come before the assignment below, which overwrites the limit being tested. A case
    // without a limit keeps its outcome.
    if (c.cap_mb && c.cap_mb != 1024)
        c.outcome.clear();
    c.cap_mb = 1024;
#endif
}

// Narrows down in steps: a link set by the case stays, a run that ends before the link's open gets
// none, a quick and predictable run may get a board, and the rest get no adapter, a failing one or
// a bare device.
void decide_link(Case &c, const Front &f, const Files &w, Rng &r)
{
    if (c.link != Link::Choose)
        return;
    if (!f.link) {
        c.link = Link::None;
        return;
    }
    // Rates at which the board's exchange is sure to fit its time.
    static const std::set<int> good_baud = {300,    600,    1200,   2400,    4800,    9600,
                                            14400,  19200,  38400,  57600,   115200,  230400,
                                            460800, 500000, 921600, 1000000, 1500000, 3000000};
    bool board = !c.nobody && good_baud.count(f.baud);
    if (board && f.tmode) {
        // Asked on a copy with no typed input, because the input is only drawn further down and c
        // must stay unchanged if no board is chosen.
        Case probe_case = c;
        probe_case.input.clear();
        board = predict_tty(f, probe_case, w).kind != TtyIn::Unknown;
    }
    // Time on the line at ten bit times a byte for the image and 36 bytes more. The 97 bytes of
    // @small at 9600 baud take 133 * 10 / 9600 = 0.139 s and pass the 0.15 s limit; at 300 baud
    // even an empty image takes 1.2 s. max avoids a division by zero.
    double line_s = (36.0 + f.size) * 10 / std::max(f.baud, 1);
    if (board && line_s < 0.15 && chance(r, 0.6)) {
        c.link = Link::Board;
        c.unplug = -1;
        c.input.clear();
        if (chance(r, 0.7)) {
            // The length is given because the string would otherwise end before the NUL, which is
            // part of the answer.
            c.answer = bytes(std::string("ACK\0", 4));
            if (!f.tmode) // after an answer, bytes the terminal mode would show
                for (int i = pick_int(r, 0, 3); i > 0; i--)
                    c.answer.push_back((uint8_t)pick_int(r, 0, 255));
            // From 1 to size - 1, so at least one image byte is sent and at least one is not; this
            // needs an image of two bytes or more.
            if (f.size >= 2 && chance(r, 0.2))
                c.unplug = pick_int(r, 1, (int)f.size - 1);
        } else {
            c.answer.clear();
            for (int i = pick_int(r, 4, 6); i > 0; i--)
                c.answer.push_back(chance(r, 0.5) ? (uint8_t) "ACK"[pick_int(r, 0, 2)]
                                                  : (uint8_t)pick_int(r, 0, 255));
            // The random bytes may spell the good answer by chance. Changing the fourth keeps this
            // branch to wrong answers.
            if (c.answer[0] == 'A' && c.answer[1] == 'C' && c.answer[2] == 'K' && !c.answer[3])
                c.answer[3] = '!';
        }
        // The shortest answer has four bytes, so there are never more pieces than bytes.
        c.split = pick_int(r, 1, 4);
        // Input is drawn only for the two terminals that the worker itself can type into.
        if (f.tmode && (f.tty == w.pty.path || f.tty == w.ttyfifo)) {
            // Bytes the pty would take as signals are left out; 04 ends the run.
            for (int i = pick_int(r, 0, 24); i > 0; i--) {
                uint8_t b = (uint8_t)pick_int(r, 0, 255);
                if (b != 0x04 && b != 0x03 && b != 0x1a && b != 0x1c)
                    c.input.push_back(b);
            }
        }
        return;
    }
    // Out of ten, four runs get no adapter, four a fault, and two are settled by the rate.
    int k = pick_int(r, 0, 9);
    if (k < 4)
        c.link = Link::None;
    else if (k < 8) {
        // A close that cannot fail would leave the run waiting for an answer.
        static const std::vector<std::string> faults = {"busses", "devices", "open", "claim",
                                                        "reset",  "baud",    "perm", "baud-later"};
        c.link = Link::Fault;
        // One in nine gives close the same share as each of the eight names in the list.
        if (lib.close && chance(r, 1.0 / 9))
            c.fault = "close";
        else
            c.fault = pick(r, faults);
    } else { // a refused rate ends the run there, on an adapter that is there
        c.link = f.baud <= 0 || rate_unsupported(lib, f.baud) ? Link::Device : Link::None;
    }
}
