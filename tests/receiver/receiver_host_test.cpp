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

#include <cstring>

#include "receiver_model.h"

namespace
{

const BoardMap board;

// Bytes in flight on the simulated line: each with its status and arrival time (ms).
struct Arrival {
    double at;
    uint8_t c;
    unsigned st;
};

struct Sim {
    std::vector<Arrival> line;
    size_t next = 0;
    double now = 0;
    std::string out;
    struct Run {
        uint32_t addr, size;
        Bytes image;
    };
    std::vector<Run> started;
    ReceiverModel watch{board, RCV_TIMEOUT_MS}; // what is in progress, for board_idle
    double last_byte = -1e9;
    int naps = 0, naps_in_progress = 0;
    jmp_buf out_of_bytes, restart;

    // The stream as the line carries it: a byte every 0.01 ms, a short pause a quarter of the
    // timeout, a long one three times it.
    void load(const std::vector<Segment> &segs)
    {
        for (const Segment &s : segs) {
            for (size_t i = 0; i < s.bytes.size(); i++, now += 0.01)
                line.push_back({now, s.bytes[i], s.status.empty() ? RX_DATA : s.status[i]});
            now += s.long_pause ? 3.0 * RCV_TIMEOUT_MS : RCV_TIMEOUT_MS / 4.0;
        }
        now = 0;
    }
    // The model's view of the quiet so far, as the receiver's clock sees it.
    void catch_up_quiet()
    {
        if (now - last_byte >= RCV_TIMEOUT_MS)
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
    if (s.next == s.line.size()) {
        if (s.now - s.last_byte > 4.0 * RCV_TIMEOUT_MS)
            longjmp(s.out_of_bytes, 1);
        s.now += 1;
        return 0;
    }
    const Arrival &a = s.line[s.next];
    if (a.at > s.now) {
        s.now = std::min(a.at, s.now + 1);
        return 0;
    }
    s.next++;
    s.catch_up_quiet();
    s.watch.byte(a.c, a.st);
    s.last_byte = s.now;
    if (a.st & RX_DATA)
        *c = a.c;
    return a.st;
}

void board_tx(uint8_t c)
{
    sim->out += (char)c;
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
    if (s.next < s.line.size())
        s.now = std::max(s.now, s.line[s.next].at);
    else
        s.now += RCV_TIMEOUT_MS;
    if (s.next == s.line.size() && s.now - s.last_byte > 4.0 * RCV_TIMEOUT_MS)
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
    sim->started.push_back({addr, size, Bytes(p, p + size)});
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

// Random streams against the model: what the receiver sends, what it starts, and that it
// naps only while nothing is in progress.
TEST(ReceiverHost, RandomStreamsMatchTheModel)
{
    Ram ram;
    ASSERT_TRUE(ram.ok());
    RandomRun random("RECEIVER_MODEL", 3000);
    const int cases = random.cases;
    const uint32_t seed = random.seed;
    StreamGen gen(seed, board, true, {}, 3000);
    double t0 = now_s();
    int starts = 0;
    for (int k = 0; k < cases; k++) {
        std::vector<Segment> c = gen.next_case();
        ReceiverModel m(board, RCV_TIMEOUT_MS);
        std::string want;
        for (const Segment &sg : c)
            want += m.feed(sg);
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
