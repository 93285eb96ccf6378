// The download receiver's own code (receiver/receiver.c, compiled for this machine) on a
// simulated board: a line that delivers scripted bytes with their line status on a
// simulated millisecond clock, the board's RAM mapped where the requests point, and a
// board_start that records the image and starts the receiver again. What the lab's UART
// cannot produce (parity and framing errors, breaks) and the rule that the receiver never
// naps while something is in progress are checked here; the emulated board runs the same
// model in lab_receiver_test.cpp.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>

#include "receiver_model.h"
#include "versatile.h"

namespace
{

const BoardMap board;

// The simulated line: the segments' bytes, each with its status, arriving at simulated
// times (ms). A byte every 0.01 ms, a short pause a quarter of the timeout, a long one three
// times it, and a segment sent after the answer (Segment::after_ack) comes 20 ms after the
// receiver's "ACK" NUL, as the adapter's latency makes it, or never.
struct Sim {
    std::vector<Segment> segs;
    size_t seg = 0, pos = 0; // the next byte
    double seg_at = -1;      // when the segment's first byte arrives; -1: not known yet
    double now = 0;
    std::string out;
    size_t mark = 0; // out's size when the segment before began to come: its answer follows
    double answered = -1;
    struct Run {
        uint32_t addr, size;
        Bytes image;
        double at;
    };
    std::vector<Run> started;
    ReceiverModel watch{board, RCV_TIMEOUT_MS}; // what is in progress, for board_idle
    double last_byte = -1e9, sent_end = 0;
    int naps = 0, naps_in_progress = 0;
    jmp_buf out_of_bytes, restart;

    void load(const std::vector<Segment> &c)
    {
        segs = c;
    }
    bool done() const
    {
        return seg == segs.size();
    }
    // The pause after segment i, from its last byte.
    double pause_after(size_t i) const
    {
        if (segs[i].pause_ms >= 0)
            return segs[i].pause_ms;
        return segs[i].long_pause ? 3.0 * RCV_TIMEOUT_MS : RCV_TIMEOUT_MS / 4.0;
    }
    // When the next byte arrives; -1 when it waits for an answer that has not come yet.
    double next_at()
    {
        while (!done() && pos == segs[seg].bytes.size()) {
            sent_end = (seg_at < 0 ? now : seg_at) + pos * 0.01;
            if (seg + 1 < segs.size() && !segs[seg + 1].after_ack)
                sent_end += pause_after(seg);
            seg++, pos = 0, seg_at = -1;
        }
        if (done() || seg_at >= 0)
            return done() ? -1 : seg_at + pos * 0.01;
        if (!segs[seg].after_ack)
            return seg_at = sent_end;
        if (answered >= 0) {
            if (out.compare(mark, 4, std::string("ACK", 4)) == 0)
                return seg_at = answered + 20;
        } else if (now - sent_end < 3000) {
            return -1; // the loader still waits
        }
        pos = segs[seg].bytes.size(); // refused, or no answer: the loader gave up
        seg_at = now - pos * 0.01;
        return next_at();
    }
    // The model's view of the quiet so far, as the receiver's clock sees it: in whole
    // milliseconds, from its first poll that found nothing (which took a millisecond).
    void catch_up_quiet()
    {
        if (std::floor(now) - std::floor(last_byte + 1) >= RCV_TIMEOUT_MS)
            watch.quiet();
    }
};
Sim *sim;

} // namespace

extern "C" {

// The line's next byte once it has arrived; a poll without one takes a millisecond.
unsigned board_rx(uint8_t *c)
{
    Sim &s = *sim;
    double at = s.next_at();
    if (s.done() && s.now - s.last_byte > 4.0 * RCV_TIMEOUT_MS)
        longjmp(s.out_of_bytes, 1);
    if (at < 0 || at > s.now) {
        s.now = at < 0 ? s.now + 1 : std::min(at, s.now + 1);
        return 0;
    }
    const Segment &g = s.segs[s.seg];
    if (s.pos == 0 && !g.after_ack) // the loader's open empties the adapter's buffer
        s.mark = s.out.size(), s.answered = -1;
    unsigned st = g.status.empty() ? RX_DATA : g.status[s.pos];
    uint8_t b = g.bytes[s.pos++];
    s.catch_up_quiet();
    s.watch.byte(b, st);
    s.last_byte = s.now;
    if (st & RX_DATA)
        *c = b;
    return st;
}

void board_tx(uint8_t c)
{
    Sim &s = *sim;
    s.out += (char)c;
    if (s.answered < 0 && s.out.size() == s.mark + 4)
        s.answered = s.now;
}

uint32_t board_clock_ms(void)
{
    return (uint32_t)sim->now;
}

// A nap that lasts until the next byte arrives.
void board_idle(void)
{
    Sim &s = *sim;
    s.catch_up_quiet();
    s.naps++;
    if (!s.watch.idle())
        s.naps_in_progress++;
    double at = s.next_at();
    s.now = at < 0 ? s.now + RCV_TIMEOUT_MS : std::max(s.now, at);
    if (s.done() && s.now - s.last_byte > 4.0 * RCV_TIMEOUT_MS)
        longjmp(s.out_of_bytes, 1);
}

int board_refuses(uint32_t addr, uint32_t size)
{
    uint32_t lo = addr & 0x1fffffffu, self_lo = board.self & 0x1fffffffu;
    if (addr < 0x80000000u || addr >= 0xc0000000u || lo >= board.ram || size > board.ram - lo)
        return RCV_NAK_RAM;
    if (lo < self_lo + board.self_len && self_lo < lo + size)
        return RCV_NAK_SELF;
    return 0;
}

void board_start(uint32_t addr, uint32_t size)
{
    const uint8_t *p = (const uint8_t *)(uintptr_t)addr;
    sim->started.push_back({addr, size, Bytes(p, p + size), sim->now});
    longjmp(sim->restart, 1);
}
}

namespace
{

// The board's RAM where the requests point: KSEG0 at its own address.
struct Ram {
    void *p;
    Ram()
    {
        p = mmap((void *)(uintptr_t)0x80000000u, board.ram, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    ~Ram()
    {
        if (p != MAP_FAILED)
            munmap(p, board.ram);
    }
    bool ok() const
    {
        return p == (void *)(uintptr_t)0x80000000u;
    }
};

// Runs the receiver over the stream until the line has been quiet long after its end.
void run(Sim &s, const std::vector<Segment> &segs)
{
    s.load(segs);
    sim = &s;
    if (setjmp(s.out_of_bytes) == 0) {
        setjmp(s.restart); // board_start comes back here: the receiver starts again
        receiver_run();
    }
    sim = nullptr;
}

Segment bytes_of(const Bytes &b, bool long_pause = true)
{
    Segment s;
    s.bytes = b;
    s.long_pause = long_pause;
    return s;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string ack("ACK", 4);

TEST(ReceiverHost, LineErrorsDropTheImageAndTheRestPasses)
{
    Ram ram;
    ASSERT_TRUE(ram.ok()) << "cannot map the board's RAM at 0x80000000";
    const uint32_t addr = 0x80100000;
    Bytes img = pattern(3000, 5), req = frame(addr, (uint32_t)img.size(), 0x43);
    struct {
        const char *what;
        unsigned st;
        bool with_byte;
    } cases[] = {
        {"overrun", RX_DATA | RX_OVERRUN, true},
        {"overrun, no byte", RX_OVERRUN, false},
        {"parity", RX_DATA | RX_PARITY, true},
        {"framing", RX_DATA | RX_FRAMING, true},
        {"break", RX_DATA | RX_BREAK | RX_FRAMING, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The error at image byte 1000, the rest of the image right behind it, then a whole
        // upload after a pause.
        Segment bad = bytes_of(concat(req, img), true);
        bad.status.assign(bad.bytes.size(), RX_DATA);
        bad.status[req.size() + 1000] = c.st;
        Sim s;
        run(s, {bad, bytes_of(concat(req, img))});
        EXPECT_EQ(s.out, ack + dropped_line(1000, 3000, addr, c.st, RCV_TIMEOUT_MS) + ack +
                             starting_line(img, addr));
        ASSERT_EQ(s.started.size(), 1u);
        EXPECT_TRUE(s.started[0].image == img);
        EXPECT_EQ(s.naps_in_progress, 0);
    }
}

TEST(ReceiverHost, ErrorsWhileListeningSpoilOnlyTheirRequest)
{
    Ram ram;
    ASSERT_TRUE(ram.ok());
    const uint32_t addr = 0x80200000;
    Bytes img = pattern(64, 9), req = frame(addr, 64, 0x43);
    for (unsigned st : {0u + (RX_DATA | RX_PARITY), 0u + (RX_DATA | RX_FRAMING),
                        0u + (RX_DATA | RX_OVERRUN), 0u + RX_OVERRUN}) {
        SCOPED_TRACE(st);
        // A request with an error in its address, then, with no pause, a good one.
        Segment s1 = bytes_of(concat(req, concat(req, img)));
        s1.status.assign(s1.bytes.size(), RX_DATA);
        s1.status[3] = st;
        Sim s;
        run(s, {s1});
        EXPECT_EQ(s.out, ack + starting_line(img, addr));
        EXPECT_EQ(s.started.size(), 1u);
    }
}

TEST(ReceiverHost, PausesAroundTheTimeout)
{
    Ram ram;
    ASSERT_TRUE(ram.ok());
    const uint32_t addr = 0x80300000;
    Bytes img = pattern(500, 3), req = frame(addr, 500, 0x43);
    Bytes head(img.begin(), img.begin() + 200), tail(img.begin() + 200, img.end());
    // A pause below the timeout inside the image, and before its first byte, is no cut.
    {
        Sim s;
        run(s, {bytes_of(req, false), bytes_of(head, false), bytes_of(tail)});
        EXPECT_EQ(s.out, ack + starting_line(img, addr));
    }
    // One above it drops what came, and the rest is not a request.
    {
        Sim s;
        run(s, {bytes_of(concat(req, head)), bytes_of(tail), bytes_of(concat(req, img))});
        EXPECT_EQ(s.out, ack + dropped_line(200, 500, addr, 0, RCV_TIMEOUT_MS) + ack +
                             starting_line(img, addr));
    }
    // A request whose last byte comes after a long pause is no request.
    {
        Sim s;
        run(s, {bytes_of(Bytes(req.begin(), req.end() - 1)), bytes_of(Bytes(1, req.back())),
                bytes_of(concat(req, img))});
        EXPECT_EQ(s.out, ack + starting_line(img, addr));
        EXPECT_GT(s.naps, 0);
        EXPECT_EQ(s.naps_in_progress, 0);
    }
}

// An upload cut short (1 to 32 of its last bytes missing, or a random count; with a break,
// as an adapter pulled out leaves the line, or without), then the loader run again after 0 to
// 1500 ms with another image of the same size: the new request is answered within the
// loader's 3 s, its image stored whole and started, and nothing else ever runs.
TEST(ReceiverHost, ARunAgainAfterACutIsANewRequest)
{
    Ram ram;
    ASSERT_TRUE(ram.ok());
    const uint32_t addr = 0x80400000, size = 700;
    Bytes first = pattern(size, 1), again = pattern(size, 2);
    std::mt19937 rng(27);
    struct Cut {
        uint32_t lost;
        double gap_ms;
        bool brk;
    };
    std::vector<Cut> cuts;
    for (uint32_t lost = 1; lost <= 32; lost++)
        for (int gap = 0; gap <= 1500; gap += 5)
            cuts.push_back({lost, gap + (lost % 5) * 0.9, lost % 4 == 0});
    for (int i = 0; i < 500; i++)
        cuts.push_back({1 + (uint32_t)(rng() % size), (double)(rng() % 1501), rng() % 3 == 0});
    int inside = 0, quiet = 0, broken = 0;
    for (const Cut &k : cuts) {
        SCOPED_TRACE(std::to_string(k.lost) + " lost, again after " + std::to_string(k.gap_ms) +
                     " ms" + (k.brk ? ", with a break" : ""));
        Segment cut =
            bytes_of(concat(frame(addr, size, 0x43), Bytes(first.begin(), first.end() - k.lost)));
        if (k.brk) {
            cut.bytes.push_back(0);
            cut.status.assign(cut.bytes.size(), RX_DATA);
            cut.status.back() = RX_DATA | RX_FRAMING | RX_BREAK;
        }
        cut.pause_ms = k.gap_ms;
        Segment req = bytes_of(frame(addr, size, 0x43), false), img = bytes_of(again);
        img.after_ack = true;
        Sim s;
        run(s, {cut, req, img});
        ASSERT_EQ(s.started.size(), 1u) << hex(bytes(s.out));
        ASSERT_TRUE(s.started[0].image == again);
        // What came of the first image is told: with the next line when the new request cut
        // it, at once when a break or the quiet dropped it.
        uint32_t got = size - k.lost;
        std::string start = starting_line(again, addr);
        std::string by_cut = ack + ack + dropped_line(got, size, addr, ~0u, RCV_TIMEOUT_MS) + start;
        std::string by_break =
            ack + dropped_line(got, size, addr, RX_FRAMING | RX_BREAK, 0) + ack + start;
        std::string by_quiet = ack + dropped_line(got, size, addr, 0, RCV_TIMEOUT_MS) + ack + start;
        ASSERT_TRUE(s.out == (k.brk ? by_break : by_cut) ||
                    (!k.brk && k.gap_ms >= RCV_TIMEOUT_MS - 2 && s.out == by_quiet))
            << s.out;
        (s.out == by_quiet ? quiet : k.brk ? broken : inside)++;
        EXPECT_EQ(s.naps_in_progress, 0);
    }
    printf("[ figure ] %zu re-runs after a cut on the simulated line, all taken at once: %d found "
           "inside the cut image, %d after the quiet dropped it, %d after a break did\n",
           cuts.size(), inside, quiet, broken);
}

// Pauses below the timeout inside a whole upload, at each of its last 32 bytes: the image
// starts, once; and an image whose last bytes begin a request waits for the line to go quiet
// before it starts (the bytes might go on as a request), while one whose last 16 bytes are a
// request is taken for a loader run again: that is the price of a frame without a checksum.
TEST(ReceiverHost, PausesAndTailsOfAWholeUpload)
{
    Ram ram;
    ASSERT_TRUE(ram.ok());
    const uint32_t addr = 0x80500000, size = 300;
    Bytes img = pattern(size, 4), req = frame(addr, size, 0x43);
    for (uint32_t at = size - 32; at < size; at++)
        for (double pause : {1.0, 20.0, 500.0, RCV_TIMEOUT_MS - 3.0}) {
            SCOPED_TRACE(std::to_string(at) + ", " + std::to_string(pause) + " ms");
            Segment head = bytes_of(concat(req, Bytes(img.begin(), img.begin() + at)), false);
            head.pause_ms = pause;
            Sim s;
            run(s, {head, bytes_of(Bytes(img.begin() + at, img.end()))});
            ASSERT_EQ(s.out, ack + starting_line(img, addr));
            ASSERT_EQ(s.started.size(), 1u);
        }
    Bytes other = frame(0x80600000, 64, 0x43);
    for (size_t n = 0; n <= 16; n++) {
        SCOPED_TRACE(std::to_string(n) + " bytes of a request at the end");
        Bytes tail = img;
        std::copy(other.begin(), other.begin() + n, tail.end() - n);
        Sim s;
        run(s, {bytes_of(concat(req, tail))});
        if (n < 16) {
            ASSERT_EQ(s.out, ack + starting_line(tail, addr));
            ASSERT_EQ(s.started.size(), 1u);
            double whole = s.started[0].at - (req.size() + size) * 0.01;
            EXPECT_NEAR(whole, n ? RCV_TIMEOUT_MS : 0, 2);
        } else {
            EXPECT_EQ(s.out, ack + ack + dropped_line(size - 16, size, addr, ~0u, RCV_TIMEOUT_MS) +
                                 dropped_line(0, 64, 0x80600000, 0, RCV_TIMEOUT_MS));
            EXPECT_TRUE(s.started.empty());
        }
    }
}

// The ARM lab board's PL011 flags each byte's errors in its data register, which QEMU never
// sets over a socket: its mapping onto the line status is checked here.
TEST(ReceiverHost, Pl011FlagsMapOntoTheLineStatus)
{
    const struct {
        uint32_t dr;
        unsigned st;
    } cases[] = {
        {0x041, RX_DATA},
        {0x141, RX_DATA | RX_FRAMING},
        {0x241, RX_DATA | RX_PARITY},
        {0x500, RX_DATA | RX_BREAK | RX_FRAMING},
        {0x841, RX_DATA | RX_OVERRUN},
        {0xf00, RX_DATA | RX_ERRORS},
    };
    for (auto &c : cases) {
        EXPECT_EQ(pl011_status(c.dr), c.st) << std::hex << c.dr;
        // And the receiver names the error a drop line would.
        Ram ram;
        ASSERT_TRUE(ram.ok());
        Bytes img = pattern(40, 8), req = frame(0x80100000, 40, 0x43);
        Segment bad = bytes_of(concat(req, img));
        bad.status.assign(bad.bytes.size(), RX_DATA);
        bad.status[req.size() + 10] = pl011_status(c.dr);
        Sim sm;
        run(sm, {bad});
        unsigned st = pl011_status(c.dr);
        EXPECT_EQ(sm.out, ack + (st == RX_DATA ? starting_line(img, 0x80100000)
                                               : dropped_line(10, 40, 0x80100000, st, 0)));
    }
}

// Random streams against the model: what the receiver sends, what it starts, and that it
// naps only while nothing is in progress.
TEST(ReceiverHost, RandomStreamsMatchTheModel)
{
    Ram ram;
    ASSERT_TRUE(ram.ok());
    RandomRun random("RECEIVER_MODEL", 3000);
    const int cases = random.cases;
    const uint32_t seed = random.seed;
    StreamGen gen(seed, board, true, {}, 3000, true);
    double t0 = now_s();
    int starts = 0;
    for (int k = 0; k < cases; k++) {
        std::vector<Segment> c = gen.next_case();
        ReceiverModel m(board, RCV_TIMEOUT_MS);
        std::string want = m.feed_all(c);
        Sim s;
        run(s, c);
        ASSERT_EQ(hex(bytes(s.out)), hex(bytes(want)))
            << "case " << k << " of seed " << seed << " (RECEIVER_MODEL_SEED to replay)";
        ASSERT_EQ(s.started.size(), m.started.size()) << "case " << k << ", seed " << seed;
        for (size_t i = 0; i < s.started.size(); i++) {
            EXPECT_EQ(s.started[i].addr, m.started[i].addr);
            EXPECT_TRUE(s.started[i].image == m.started[i].image);
        }
        ASSERT_EQ(s.naps_in_progress, 0) << "case " << k << ", seed " << seed;
        starts += (int)s.started.size();
    }
    printf("[ figure ] %d random cases (%d images started) in %.2f s, seed %u\n", cases, starts,
           now_s() - t0, seed);
}

} // namespace
