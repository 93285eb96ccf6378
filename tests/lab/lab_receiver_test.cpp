// The download receiver on the lab board as a real board would try it: uploads cut short and
// the next one run without a reset, a receiver too slow for its line caught by the lab's
// UART, the reference receiver at its fastest rate, and random streams against the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "lab_fixture.h"
#include "library.h"
#include "receiver_model.h"
#include "texts.h"

namespace
{

std::string write_image(const Board &b, const std::string &name, const Bytes &img)
{
    std::string path = b.s.path(name);
    std::ofstream(path, std::ios::binary).write((const char *)img.data(), img.size());
    return path;
}

std::string quiet_reason(unsigned ms)
{
    return fmt(RCV_WHY_QUIET, ms);
}

// The loader's output of an upload that the unplugged adapter cut short; empty when it is.
std::string cut_short_output_error(const Result &r, uint32_t size, uint32_t addr, int baud,
                                   int piece)
{
    std::string head = report(baud, "0x43", size, addr) + ack_dump;
    if (r.out.compare(0, head.size(), head) != 0)
        return "unexpected output: " + r.out;
    int code = 0, end = 0;
    const char *rest = r.out.c_str() + head.size();
    if (sscanf(rest, "failed (%d)%n", &code, &end) != 1 || std::string(rest + end) != end_line)
        return "unexpected end: " + std::string(rest);
    if (!unplugged_write(lib, code, piece))
        return "unexpected code " + std::to_string(code);
    return r.status == 1 ? "" : "status " + std::to_string(r.status);
}

// ---- Cut short ---------------------------------------------------------------------------

// The adapter unplugged during the upload, at several points: the board drops what came once
// the line has been quiet for the timeout, says so, and takes the next upload.
class LabBoard : public testing::TestWithParam<const LabKind *>
{
};

TEST_P(LabBoard, UploadsCutShortAreDroppedAndTheNextOneRuns)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k);
    Board b(k, 115200, false);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    Bytes app = app_image(k);
    std::string path = write_image(b, "app.bin", app);
    const uint32_t size = (uint32_t)app.size();
    for (uint32_t came : {1u, 1000u, size - 1}) {
        SCOPED_TRACE(std::to_string(came) + " image bytes");
        Options o;
        o.env = lab_env;
        o.env.push_back("VFTDI_UNPLUG_AFTER_BYTES=" + std::to_string(16 + came));
        Result r = run_loader(b.s, upload_args(path, k.app_addr, 115200), o);
        EXPECT_EQ(cut_short_output_error(r, size, k.app_addr, 115200, 1152), "");
        // The board's console, heard on its line.
        Line l = Line::connect(b.s.line());
        ASSERT_TRUE(l.connected());
        std::string want =
            wire(fmt(RCV_DROPPED, came, size, k.app_addr, quiet_reason(RCV_TIMEOUT_MS).c_str()));
        Bytes got = l.read(want.size(), 15000);
        EXPECT_EQ(std::string(got.begin(), got.end()), want);
    }
    session(b, app, 115200, [](Console &c) { EXPECT_EQ(c.ask("res"), wire(LAB_USAGE_RES)); });
}

// An upload cut short by 1 to 32 of its last bytes, or a random count, then the loader run
// again after 0 to 1500 ms with another image of the same size: the board starts only what
// one run sent, whole. A run again is taken at once (its answer, its image, started) unless
// the board's drop line for the quiet came while the new loader waited for its answer, which
// it then shows as such; the run after that one is taken. Images start with code that returns
// to the receiver, which counts what it started and sums it (LAB_WATCH).
TEST_P(LabBoard, ARunAgainAfterACutIsANewRequest)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k);
    const int baud = 921600;
    Board b(k, baud, false, k.watch);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    ASSERT_NE(b.word("lab_starts"), -1);
    const uint32_t size = 1024, addr = k.ram_base + 0x100000;
    auto image = [&](uint8_t seed) {
        Bytes img = k.back_to_receiver(k), rest = pattern(size - img.size(), seed);
        img.insert(img.end(), rest.begin(), rest.end());
        return img;
    };
    const Bytes first = image(1), again = image(2);
    const std::string first_path = write_image(b, "first.bin", first);
    const std::string again_path = write_image(b, "again.bin", again);
    uint32_t sum = 0;
    for (uint8_t c : again)
        sum += c;

    struct Trial {
        uint32_t lost;
        int gap_ms;
    };
    std::vector<Trial> trials;
    static const int gaps[] = {0, 30, 300, 700, 950, 1000, 1100, 1500};
    for (uint32_t lost = 1; lost <= 32; lost++)
        trials.push_back({lost, gaps[lost % 8]});
    RandomRun random("LAB_RERUN", 8);
    std::mt19937 rng(random.seed);
    for (int i = 0; i < random.cases; i++)
        trials.push_back({1 + (uint32_t)(rng() % (size - 20)), (int)(rng() % 1501)});

    long starts = 0;
    int at_once = 0, after_quiet_line = 0;
    for (const Trial &t : trials) {
        SCOPED_TRACE(std::to_string(t.lost) + " bytes lost, run again after " +
                     std::to_string(t.gap_ms) +
                     " ms (LAB_RERUN_SEED=" + std::to_string(random.seed) + ")");
        Options cut;
        cut.env = lab_env;
        cut.env.push_back("VFTDI_UNPLUG_AFTER_BYTES=" + std::to_string(16 + size - t.lost));
        Result r1 = run_loader(b.s, upload_args(first_path, addr, baud), cut);
        std::string head = report(baud, "0x43", size, addr) + ack_dump + "failed (";
        ASSERT_EQ(r1.out.compare(0, head.size(), head), 0) << r1.out;
        sleep_ms(t.gap_ms);

        Console con;
        std::string seen;
        Options o;
        o.env = lab_env;
        o.during = [&](pid_t) {
            seen = con.until(starting_line(again, addr), 5000);
            con.pty.type("\x04");
        };
        Result r2 = run_loader(b.s, upload_args(again_path, addr, baud, con.pty.path), o);
        bool taken = r2.out == report(baud, "0x43", size, addr, con.pty.path) + ack_dump +
                                   upload_done + terminal_mode + end_line;
        if (taken) {
            // What came of the cut image first: cut by this request, or dropped by the quiet
            // while no loader listened.
            std::string by_cut = dropped_line(size - t.lost, size, addr, ~0u, RCV_TIMEOUT_MS);
            EXPECT_TRUE(seen == by_cut + starting_line(again, addr) ||
                        seen == starting_line(again, addr))
                << seen;
            at_once++;
            starts++;
        } else {
            // Refused with the quiet's drop line, the only text the board sends unasked: four
            // bytes of it from where QEMU's port took the new connection (the line may have
            // begun before), or a timeout when fewer than four were left of it.
            std::string quiet = dropped_line(size - t.lost, size, addr, 0, RCV_TIMEOUT_MS);
            std::string head = report(baud, "0x43", size, addr, con.pty.path);
            bool shown_of_quiet = r2.out == head + timeout_end;
            for (size_t at = 0; at + 4 <= quiet.size() && !shown_of_quiet; at++) {
                uint8_t shown[4] = {(uint8_t)quiet[at], (uint8_t)quiet[at + 1],
                                    (uint8_t)quiet[at + 2], (uint8_t)quiet[at + 3]};
                shown_of_quiet = r2.out == head + answer_line(shown) + refused_end;
            }
            EXPECT_TRUE(shown_of_quiet)
                << r2.out << "\nis not refused with the drop line \"" << quiet << "\"";
            after_quiet_line++;
            EXPECT_GE(t.gap_ms, RCV_TIMEOUT_MS / 2) << "refused where no drop line can come";
            ASSERT_TRUE(b.listening(5000));
            Options plain;
            plain.env = lab_env;
            Result r3 = run_loader(b.s, upload_args(again_path, addr, baud), plain);
            EXPECT_EQ(r3.out, report(baud, "0x43", size, addr) + ack_dump + upload_done + end_line);
            starts++;
        }
        // Whatever ran was the new image, whole, and nothing else ran.
        ASSERT_TRUE(b.listening(5000));
        ASSERT_EQ(b.word("lab_starts"), starts);
        ASSERT_EQ(b.word("lab_start_sum"), (long)sum);
    }
    printf("[ figure ] %zu runs again after a cut on %s (seed %u): %d taken at once, %d shown "
           "the quiet's drop line as their answer; no other image started\n",
           trials.size(), k.what, random.seed, at_once, after_quiet_line);
}

// ---- Overrun -----------------------------------------------------------------------------

// The N of the receiver's drop line for an overrun, or -1 when the text is another.
long overrun_count(const std::string &screen, uint32_t size, uint32_t addr)
{
    unsigned n = 0;
    if (sscanf(screen.c_str(), "receiver: dropped %u", &n) != 1 || n >= size ||
        wire(fmt(RCV_DROPPED, n, size, addr, RCV_WHY_OVERRUN)) != screen)
        return -1;
    return n;
}

// A receiver that spends 20 us on every byte keeps up at 115200 baud (86.8 us a byte) but not
// at 921600 (10.8 us): the UART's FIFO fills, the byte that finds it full is lost with the
// overrun bit, and the receiver says so and runs nothing.
TEST_P(LabBoard, ReceiverTooSlowForItsLineIsCaughtByTheOverrun)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k, LabNeed::paced_line);
    Bytes app = app_image(k);
    {
        Board b(k, 921600, false, k.slow);
        ASSERT_TRUE(b.up()) << b.qemu_err();
        std::string path = write_image(b, "app.bin", app);
        Console con;
        std::string seen;
        Options o;
        o.env = lab_env;
        o.during = [&](pid_t) {
            seen = con.until("\n", 10000);
            seen += con.until(LAB_PROMPT, 1500); // nothing more: no image was started
            con.pty.type("\x04");
        };
        Result r = run_loader(b.s, upload_args(path, k.app_addr, 921600, con.pty.path), o);
        EXPECT_EQ(r.out, report(921600, "0x43", (uint32_t)app.size(), k.app_addr, con.pty.path) +
                             ack_dump + upload_done + terminal_mode + end_line);
        long n = overrun_count(seen, (uint32_t)app.size(), k.app_addr);
        EXPECT_GT(n, 0) << seen;
        printf("[ figure ] %u us a byte at 921600 baud: overrun after %ld bytes\n", LAB_SLOW_US, n);

        // The same stream twice more, the image right behind its request as on a fast line:
        // caught again. The count is no constant: where the first byte meets the receiver's
        // poll loop shifts it by one (seen: 14 and 15), and a pause in what the host hands
        // the line lets the receiver catch up (seen through the loader on a loaded machine:
        // 22 and 23).
        Line l = Line::connect(b.s.line());
        ASSERT_TRUE(l.connected());
        long counts[2] = {-1, -1};
        for (long &c : counts) {
            // The receiver listens again once the line has been quiet for the timeout.
            ASSERT_TRUE(b.listening(20000));
            l.write(frame(k.app_addr, (uint32_t)app.size(), 0x43));
            ASSERT_EQ(hex(l.read(4, 5000)), hex(bytes(std::string("ACK", 4))));
            l.write(app);
            Bytes got = l.read(80, 3000);
            c = overrun_count(std::string(got.begin(), got.end()), (uint32_t)app.size(),
                              k.app_addr);
        }
        for (long c : counts)
            EXPECT_GT(c, 0);
        printf("[ figure ] back to back: overrun after %ld and %ld bytes\n", counts[0], counts[1]);
    }
    {
        Board b(k, 115200, false, k.slow);
        ASSERT_TRUE(b.up()) << b.qemu_err();
        session(b, app, 115200, [](Console &c) { EXPECT_EQ(c.ask("res"), wire(LAB_USAGE_RES)); });
    }
}

// The reference receiver at the FT232R's fastest rate: 256 KiB whole, on the lab's CPU.
TEST_P(LabBoard, ReceiverTakesEveryByteAtTheFastestRate)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k, LabNeed::paced_line);
    Board b(k, 3000000, false);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    timed_session(b, padded_app(k, 256 * 1024, 11), 3000000);
}

// ---- Random streams ----------------------------------------------------------------------

// Random streams written to the line as the adapter would, checked against the model (the
// answers, the lines, what starts), each case ended by a probe request that must be refused.
// A long pause lasts until the receiver has taken every byte and napped (LAB_WATCH); a short
// one, a few milliseconds, may have been made long by this machine (checked both ways) or by
// QEMU's starved I/O thread (let through in a few cases, counted).
TEST_P(LabBoard, RandomStreamsMatchTheModel)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k);
    const int baud = 921600;
    Board b(k, baud, false, k.quick);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    uint32_t at_nap = elf_symbol(k, k.quick, "lab_taken_at_nap");
    ASSERT_NE(at_nap, 0u);
    Line l = Line::connect(b.s.line());
    ASSERT_TRUE(l.connected());

    RandomRun random("LAB_MODEL", 50);
    const int cases = random.cases;
    const uint32_t seed = random.seed;
    BoardMap map;
    map.ram = LAB_RAM_MB << 20;
    map.base = k.ram_base;
    map.self = k.receiver_addr;
    StreamGen gen(seed, map, false, k.back_to_receiver(k), 2048);
    std::mt19937 pauses(seed);
    ReceiverModel model(map, LAB_QUICK_MS);
    long sent = 0;
    // Waits until the receiver has taken all that was sent and napped since.
    auto settle = [&] {
        double t0 = now_s();
        while (b.word(at_nap) != sent && now_s() - t0 < 20)
            sleep_ms(5);
        return b.word(at_nap) == sent;
    };
    Segment probe; // refused at once by a receiver that listens
    probe.bytes = frame(k.ram_base + 0x100000, 16, 0x44);
    probe.long_pause = true;
    double t0 = now_s();
    int held_up = 0, board_held = 0;
    for (int k = 0; k < cases; k++) {
        std::vector<Segment> c = gen.next_case();
        std::vector<size_t> unsure; // short pauses that this test may have made long
        double wrote = now_s();
        for (size_t i = 0; i < c.size(); i++) {
            if (i > 0 && !c[i - 1].long_pause && now_s() - wrote >= LAB_QUICK_MS / 2000.0)
                unsure.push_back(i - 1);
            ASSERT_TRUE(l.write(c[i].bytes));
            wrote = now_s();
            sent += (long)c[i].bytes.size();
            if (c[i].long_pause)
                ASSERT_TRUE(settle())
                    << "case " << k << ": the board did not settle: " << b.word(at_nap) << " of "
                    << sent << " bytes taken";
            else
                sleep_ms(std::uniform_int_distribution<int>(0, 15)(pauses));
        }
        c.push_back(probe);
        ASSERT_TRUE(l.write(probe.bytes));
        sent += (long)probe.bytes.size();
        // The model's outcomes: each of the given pauses short or long.
        auto outcomes_of = [&](const std::vector<size_t> &maybe_long) {
            std::vector<std::pair<std::string, ReceiverModel>> out;
            for (size_t m = 0; m < (size_t)1 << maybe_long.size(); m++) {
                ReceiverModel branch = model;
                std::string want;
                for (size_t i = 0; i < c.size(); i++) {
                    Segment sg = c[i];
                    for (size_t u = 0; u < maybe_long.size(); u++)
                        if (maybe_long[u] == i && (m >> u & 1))
                            sg.long_pause = true;
                    want += branch.feed(sg);
                }
                out.push_back({want, branch});
            }
            return out;
        };
        auto outcomes = outcomes_of(unsure);
        held_up += !unsure.empty();
        Bytes got = l.read(outcomes[0].first.size(), 5000);
        auto same = [&](const auto &o) { return bytes(o.first) == got; };
        auto match = std::find_if(outcomes.begin(), outcomes.end(), same);
        if (match == outcomes.end()) {
            // QEMU's I/O thread may have passed bytes on late while the board's clock ran:
            // any short pause may then have been long on the board. Allowed in a few cases
            // only; the timeout's own length is the host test's.
            std::vector<size_t> shorts;
            for (size_t i = 0; i + 1 < c.size(); i++)
                if (!c[i].long_pause)
                    shorts.push_back(i);
            std::vector<std::pair<std::string, ReceiverModel>> any = outcomes_of(shorts);
            auto late = std::find_if(any.begin(), any.end(), same);
            if (late != any.end()) {
                outcomes = any;
                match = outcomes.begin() + (late - any.begin());
                board_held++;
            }
        }
        ASSERT_TRUE(match != outcomes.end())
            << "case " << k << " of seed " << seed << " (LAB_MODEL_SEED to replay): got\n"
            << hex(got) << "\nwant\n"
            << hex(bytes(outcomes[0].first));
        model = match->second;
        ASSERT_TRUE(settle());
    }
    printf("[ figure ] %d random cases (%zu images started) on the lab board in %.1f s, seed "
           "%u; %d held up by this machine, %d by QEMU's passing bytes on, checked both ways\n",
           cases, model.started.size(), now_s() - t0, seed, held_up, board_held);
    // A receiver that times out within the short pauses would end here: they are a few
    // milliseconds, a tenth of its timeout or less.
    EXPECT_LE(board_held, cases / 10) << "short pauses taken as the timeout";
}

INSTANTIATE_TEST_SUITE_P(Lab, LabBoard, testing::ValuesIn(lab_kinds()), lab_kind_name);

} // namespace
