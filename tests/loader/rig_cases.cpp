// The rows of the end-to-end cases that run on every rig, and the test that runs a row.
// Compiled into each rig's test program, which instantiates EndToEnd with its own rig.
#include "rig_cases.h"
#include "skip.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "answers.h"
#include "library.h"
#include "texts.h"

namespace
{

const std::string img = "@DIR/a.bin";

// A download: the image loaded at 0x100, type 0x2, at 9600 baud unless tail says otherwise.
RigCase small(size_t size, std::vector<std::string> tail = {})
{
    RigCase c;
    c.images = {{"a.bin", size}};
    c.args = {"libftdi", img, "0x100", "0x2"};
    c.args.insert(c.args.end(), tail.begin(), tail.end());
    return c;
}

// A board that takes the frame, answers, and receives image bytes (harness.h's receiver).
std::function<void(RigBoard &)> receiving(const Bytes &answer, size_t image)
{
    return [answer, image](RigBoard &b) { receiver(*b.line, b.seen, answer, image)(); };
}

// ---- the terminal mode: a 16-byte image, then -t on the case's terminal ----
const size_t timage = 16;

RigCase term(const std::string &pty, std::vector<std::string> steps, int baud = 115200)
{
    RigCase c;
    c.images = {{"a.bin", timage}};
    c.args = {"libftdi", img, "0", "0", "-b", std::to_string(baud), "-t", "@PTY"};
    c.pty = pty;
    c.steps = {"raw"};
    c.steps.insert(c.steps.end(), steps.begin(), steps.end());
    return c;
}

std::string expected(const RigRun &r, const std::string &middle = "", int baud = 115200)
{
    return report(baud, "0x00", timage, 0, r.pty) + ack_dump + upload_done + terminal_mode +
           middle + end_line;
}

// The board of a terminal case: the handshake, then act once the loader's terminal is raw,
// then whatever it is sent until the line closes.
std::function<void(RigBoard &)> session(std::function<void(RigBoard &)> act = {})
{
    return [act](RigBoard &b) {
        Line &l = *b.line;
        if (!(b.seen.connected = l.accept(20000)))
            return;
        b.seen.frame = l.read(16, 10000);
        if (b.seen.frame.size() != 16)
            return;
        l.write(std::string("ACK\0", 4));
        b.seen.image = l.read(timage, 10000);
        if (b.seen.image.size() != timage)
            return;
        if (b.raw.wait_for(std::chrono::seconds(30)) == std::future_status::ready && act)
            act(b);
        b.after = l.read(1 << 20, 5000);
    };
}

// "AC then K NUL" -> "AnswerACThenKNUL"
std::string answer_row(const char *name)
{
    std::string s = "Answer";
    bool up = true;
    for (const char *p = name; *p; p++) {
        if (!isalnum((unsigned char)*p)) {
            up = true;
            continue;
        }
        s += up ? (char)toupper((unsigned char)*p) : *p;
        up = false;
    }
    return s;
}

std::vector<RigCaseRow> rows()
{
    std::vector<RigCaseRow> v;

    // ---- the download ----
    for (const Answer &a : answers)
        v.push_back({answer_row(a.name), small(answer_image),
                     [a](RigBoard &b) { answering(*b.line, b.seen, a)(); },
                     [a](const Rig &, const RigRun &r, const RigBoard &b) {
                         expect_answered(a, r, b.seen);
                     }});

    // A board that takes the frame and stays silent, a short answer, and no far end at all.
    auto timeout = [](const Rig &, const RigRun &r, const RigBoard &b) {
        EXPECT_EQ(r.out, report(9600, "0x02", 4, 0x100) + timeout_end);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(b.seen.frame.size(), 16u);
        EXPECT_GT(r.seconds, 2.9);
    };
    v.push_back({"TimeoutSilentBoard", small(4), receiving({}, 0), timeout});
    v.push_back({"TimeoutShortAnswer", small(4), receiving(bytes("ACK"), 0), timeout});
    v.push_back(
        {"TimeoutNoFarEnd", small(4), {}, [](const Rig &, const RigRun &r, const RigBoard &) {
             EXPECT_EQ(r.out, report(9600, "0x02", 4, 0x100) + timeout_end);
             EXPECT_EQ(r.status, 1);
         }});

    v.push_back(
        {"EmptyImage", small(0), receiving(ack, 1),
         [](const Rig &, const RigRun &r, const RigBoard &b) {
             EXPECT_EQ(hex(b.seen.frame), "44 4C 00 00 01 00 AA 00 00 00 00 AA AA AA AA 43");
             EXPECT_TRUE(b.seen.image.empty());
             EXPECT_EQ(r.out, report(9600, "0x02", 0, 0x100) + ack_dump + upload_done + end_line);
             EXPECT_EQ(r.status, 0);
         }});

    // One 4096-byte transfer needs 8.5 s at 4800 baud, past the library's 5 s limit.
    v.push_back({"SlowLineLosesNothing", small(6144, {"-b", "4800"}), receiving(ack, 6144),
                 [](const Rig &, const RigRun &r, const RigBoard &b) {
                     EXPECT_EQ(b.seen.image.size(), 6144u);
                     EXPECT_EQ(b.seen.image, pattern(6144));
                     EXPECT_EQ(r.out, report(4800, "0x02", 6144, 0x100) + ack_dump + upload_done +
                                          end_line);
                     EXPECT_EQ(r.status, 0);
                 }});

    // SIGINT in the middle of 5.7 s of upload: the run ends soon after, and the board has a
    // start of the image.
    RigCase sigint = small(65536, {"-b", "115200"});
    sigint.steps = {"sleep 1500", "sigint"};
    v.push_back({"SigintDuringTheUpload", sigint, receiving(ack, 65536),
                 [](const Rig &rig, const RigRun &r, const RigBoard &b) {
                     EXPECT_EQ(r.out, report(115200, "0x02", 65536, 0x100) + ack_dump + end_line);
                     EXPECT_EQ(r.status, 1);
                     EXPECT_LT(r.seconds, 1.5 + rig.slack_s())
                         << "the run did not end soon after the signal";
                     EXPECT_LT(b.seen.image.size(), 65536u);
                     EXPECT_TRUE(std::equal(b.seen.image.begin(), b.seen.image.end(),
                                            pattern(65536).begin()));
                 }});

    // ---- the adapter pulled out, missing, or held by the kernel's driver ----
    RigCase at_open = small(8);
    at_open.unplug_ms = 0;
    v.push_back(
        {"UnplugDuringTheOpen", at_open, {}, [](const Rig &rig, const RigRun &r, const RigBoard &) {
             EXPECT_EQ(r.out, banner + open_failed(rig.unplugged_at_open()));
             EXPECT_EQ(r.err, "");
             EXPECT_EQ(r.status, 255);
         }});

    RigCase waiting = small(8);
    waiting.unplug_ms = 300;
    v.push_back({"UnplugDuringTheWait", waiting, receiving({}, 0), // never answers
                 [](const Rig &rig, const RigRun &r, const RigBoard &b) {
                     EXPECT_EQ(b.seen.frame.size(), 16u);
                     EXPECT_EQ(r.out, report(9600, "0x02", 8, 0x100) + timeout_end);
                     EXPECT_EQ(r.status, 1);
                     EXPECT_LT(r.seconds, 3 + rig.slack_s());
                 }});

    RigCase mid = small(20000, {"-b", "921600"});
    mid.unplug_bytes = 5016; // the frame and 5000 image bytes
    v.push_back({"UnplugMidUploadIsReported", mid, receiving(ack, 20000),
                 [](const Rig &, const RigRun &r, const RigBoard &b) {
                     std::string head = report(921600, "0x02", 20000, 0x100) + ack_dump;
                     ASSERT_EQ(r.out.substr(0, head.size()), head);
                     int code = 0, end = 0;
                     const char *rest = r.out.c_str() + head.size();
                     ASSERT_EQ(sscanf(rest, "failed (%d)%n", &code, &end), 1) << r.out;
                     EXPECT_EQ(std::string(rest, rest + end), upload_failed(code));
                     EXPECT_EQ(std::string(rest + end), end_line);
                     EXPECT_TRUE(unplugged_write(lib, code, 4096)) << code;
                     printf("unplugged during the upload: failed (%d)\n", code);
                     EXPECT_EQ(r.status, 1);
                     EXPECT_LE(b.seen.image.size(), 5000u);
                     EXPECT_TRUE(std::equal(b.seen.image.begin(), b.seen.image.end(),
                                            pattern(20000).begin()));
                 }});

    RigCase none = small(8);
    none.adapters = 0;
    v.push_back({"NoAdapter", none, {}, [](const Rig &, const RigRun &r, const RigBoard &) {
                     EXPECT_EQ(r.out, banner + open_failed(lib.not_found));
                     EXPECT_EQ(r.err, "");
                     EXPECT_EQ(r.status, 255);
                 }});

    // ftdi_sio holds the adapter as /dev/ttyUSB0 when the loader starts: the library detaches it.
    v.push_back({"KernelDriverBoundBeforeTheRun",
                 small(40),
                 receiving(ack, 40),
                 [](const Rig &, const RigRun &r, const RigBoard &b) {
                     ASSERT_EQ(r.kernel_tty_before.size(), 1u);
                     EXPECT_TRUE(r.kernel_tty_before[0]) << "ftdi_sio had not bound the adapter";
                     EXPECT_EQ(r.out,
                               report(9600, "0x02", 40, 0x100) + ack_dump + upload_done + end_line);
                     EXPECT_EQ(b.seen.image, pattern(40));
                     EXPECT_EQ(r.status, 0);
                     EXPECT_EQ(r.kernel_tty_after[0], lib.gives_back_tty)
                         << "ttyUSB after the run: libftdi 1.x's reattach mode gives it back, 0.20 "
                            "cannot";
                 },
                 {Need::kernel_driver}});

    // ---- several adapters: the one chosen takes the image, the others get nothing ----
    for (auto &[name, choose, k] : std::vector<std::tuple<std::string, std::string, int>>{
             {"Adapter1BySerial", "s:0x0403:0x6001:@SERIAL1", 1},
             {"Adapter2BySerial", "s:0x0403:0x6001:@SERIAL2", 2},
             {"Adapter1ByBusAndDevice", "@DEVICE1", 1},
             {"Adapter2ByBusAndDevice", "@DEVICE2", 2},
             {"Adapter1ByPortPath", "@PORT1", 1},
             {"Adapter2ByPortPath", "@PORT2", 2},
             {"TheFirstListedWhenUnset", "", 0}, // the rig's listed_first
             {"TheSecondListedByIndex", "i:0x0403:0x6001:1", -1},
         }) {
        RigCase c = small(40);
        c.adapters = 2;
        if (!choose.empty())
            c.choose = choose;
        int chosen = k;
        v.push_back(
            {name,
             c,
             receiving(ack, 40),
             {},
             {},
             [chosen](const Rig &rig, const RigRun &r, const std::vector<RigBoard> &b) {
                 int first = rig.listed_first();
                 int got = chosen > 0 ? chosen : chosen == 0 ? first : 3 - first;
                 EXPECT_EQ(r.out,
                           report(9600, "0x02", 40, 0x100) + ack_dump + upload_done + end_line);
                 EXPECT_EQ(r.status, 0);
                 for (int i = 1; i <= 2; i++) {
                     const BoardRun &seen = b[i - 1].seen;
                     SCOPED_TRACE("adapter " + std::to_string(i));
                     EXPECT_EQ(seen.frame.size(), i == got ? 16u : 0u);
                     EXPECT_EQ(seen.image, i == got ? pattern(40) : Bytes{});
                 }
                 // Where ftdi_sio binds the adapters (the guest), the other keeps its
                 // ttyUSB and the chosen one gets it back where the library can.
                 if (r.kernel_tty_before.empty())
                     return;
                 ASSERT_EQ(r.kernel_tty_after.size(), 2u);
                 for (int i = 1; i <= 2; i++) {
                     EXPECT_TRUE(r.kernel_tty_before[i - 1]) << "adapter " << i;
                     EXPECT_EQ(r.kernel_tty_after[i - 1], i == got ? lib.gives_back_tty : true)
                         << "adapter " << i;
                 }
             }});
    }

    // A choice that names no adapter plugged in: the library's own text, nothing sent.
    for (auto [name, choose] : {std::pair{"NoAdapterWithThatSerial", "s:0x0403:0x6001:BENCH-Z"},
                                {"NoAdapterAtThatBusAndDevice", "d:9/99"},
                                {"NoAdapterAtThatPortPath", "3-7.1"}}) {
        RigCase c = small(40);
        c.adapters = 2;
        c.choose = choose;
        v.push_back({name,
                     c,
                     receiving(ack, 40),
                     {},
                     {},
                     [](const Rig &, const RigRun &r, const std::vector<RigBoard> &b) {
                         EXPECT_EQ(r.out, banner + open_failed(lib.not_found));
                         EXPECT_EQ(r.err, "");
                         EXPECT_EQ(r.status, 255);
                         for (const RigBoard &board : b)
                             EXPECT_EQ(board.seen.frame, Bytes{});
                     }});
    }

    // A choice of no form at all is refused before any adapter is looked at.
    RigCase bad = small(40);
    bad.adapters = 2;
    bad.choose = "1-1:1.0"; // an interface, not a device
    v.push_back({"MalformedChoice",
                 bad,
                 receiving(ack, 40),
                 {},
                 {},
                 [](const Rig &, const RigRun &r, const std::vector<RigBoard> &b) {
                     EXPECT_EQ(r.out, banner + adapter_malformed("1-1:1.0"));
                     EXPECT_EQ(r.err, "");
                     EXPECT_EQ(r.status, 255);
                     for (const RigBoard &board : b)
                         EXPECT_EQ(board.seen.frame, Bytes{});
                 }});

    // ---- the terminal mode ----
    v.push_back({"RawModeAndCtrlD", term("unusual", {"type hi\x03", "sleep 200", "type \x04"}),
                 session(), [](const Rig &, const RigRun &r, const RigBoard &b) {
                     EXPECT_TRUE(r.raw_ok)
                         << "raw mode is the saved settings less ICANON, ECHO, ECHOE, ISIG";
                     EXPECT_TRUE(r.restored) << "the terminal was not restored";
                     EXPECT_EQ(b.after, bytes("hi\x03")) << "CTRL+C passes; CTRL+D is not sent";
                     EXPECT_EQ(r.out, expected(r));
                     EXPECT_EQ(r.status, 0);
                 }});

    // What the board sends reaches the terminal unchanged and in order, a 0x04 among it as an
    // ordinary byte: a burst at 115200, and one at 9600, where the guest under TCG keeps up.
    for (auto [name, baud, n, needs] :
         {std::tuple{"BoardToTerminal", 115200, 6000, std::vector{Need::fast_terminal}},
          std::tuple{"BoardToTerminalAt9600", 9600, 2000, std::vector<Need>{}}}) {
        Bytes p = pattern((size_t)n);
        std::string burst = "ab\x04"
                            "cd" +
                            std::string(p.begin(), p.end());
        int b = baud;
        v.push_back({name,
                     term("opost",
                          {"screen " + std::to_string(burst.size()) + " 15000", "type \x04"}, baud),
                     session([burst](RigBoard &bd) { bd.line->write(burst); }),
                     [burst, b](const Rig &, const RigRun &r, const RigBoard &) {
                         EXPECT_EQ(r.screen.size(), burst.size()) << "bytes were lost";
                         EXPECT_TRUE(r.screen == burst)
                             << "a 0x04 from the board is an ordinary byte; "
                                "the burst arrives unchanged and in order";
                         EXPECT_EQ(r.out, expected(r, "", b));
                         EXPECT_EQ(r.status, 0);
                     },
                     needs});
    }

    // The board streams numbered lines for 3 s with the line always busy, at the rate where
    // the guest's loader keeps up: every line arrives, in order, none twice (the virtual
    // adapter's faster rates are Baud/FullRate in loader_terminal_test).
    std::string text = numbered_lines(size_t(9600 / 10 * 3 / 81));
    v.push_back(
        {"StreamArrivesWholeAt9600",
         term("opost", {"screen " + std::to_string(text.size()) + " 15000", "type \x04"}, 9600),
         session([text](RigBoard &b) { stream_to(*b.line, text, 9600 / 10.0, 0.1); }),
         [text](const Rig &, const RigRun &r, const RigBoard &) {
             EXPECT_EQ(r.screen.size(), text.size()) << "bytes were lost";
             EXPECT_TRUE(r.screen == text) << "the stream arrived changed or out of order";
             EXPECT_EQ(r.out, expected(r, "", 9600));
             EXPECT_EQ(r.status, 0);
         }});

    // CTRL+D as the mode begins on a slow line: the run ends at once, and the image's last
    // bytes, still in the adapter then, reach the board all the same.
    RigCase tail = small(512, {"-b", "1200", "-t", "@PTY"});
    tail.pty = "plain";
    tail.steps = {"raw", "type \x04"};
    v.push_back({"CtrlDKeepsTheImageTail", tail, receiving(ack, 512),
                 [](const Rig &, const RigRun &r, const RigBoard &b) {
                     EXPECT_EQ(b.seen.image, pattern(512)) << "the image's tail was cut";
                     EXPECT_EQ(r.out, report(1200, "0x02", 512, 0x100, r.pty) + ack_dump +
                                          upload_done + terminal_mode + end_line);
                     EXPECT_EQ(r.status, 0);
                 }});

    v.push_back({"PasteEndsAtCtrlD",
                 term("plain", {"type abc\x04"
                                "def"}),
                 session(), [](const Rig &, const RigRun &r, const RigBoard &b) {
                     EXPECT_EQ(b.after, bytes("abc"));
                     EXPECT_EQ(r.out, expected(r));
                     EXPECT_EQ(r.status, 0);
                 }});

    v.push_back({"SigintRestores", term("unusual", {"type x", "sleep 300", "sigint"}), session(),
                 [](const Rig &, const RigRun &r, const RigBoard &b) {
                     EXPECT_TRUE(r.restored);
                     EXPECT_EQ(b.after, bytes("x"));
                     EXPECT_EQ(r.out, expected(r));
                     EXPECT_EQ(r.status, 0);
                 }});

    // Meanwhile the loader sleeps: a descriptor of the gone adapter polled on would wake it
    // for ever.
    RigCase unplugged = term("plain", {"sleep 1000", "type lost", "cpu 400", "type \x04"});
    unplugged.unplug_ms = 600;
    v.push_back({"UnplugPrintsNothing", unplugged, session(),
                 [](const Rig &, const RigRun &r, const RigBoard &b) {
                     EXPECT_GE(r.cpu, 0);
                     EXPECT_LT(r.cpu, 0.25) << "the loader spins once the adapter has gone";
                     EXPECT_EQ(b.after, Bytes{});
                     EXPECT_EQ(r.out, expected(r));
                     EXPECT_EQ(r.status, 0);
                 }});
    return v;
}

} // namespace

void PrintTo(const RigCaseRow &c, std::ostream *os)
{
    *os << c.name;
}

std::string rig_case_name(const testing::TestParamInfo<RigCaseRow> &i)
{
    return i.param.name;
}

const std::vector<RigCaseRow> &rig_cases()
{
    static const std::vector<RigCaseRow> v = rows();
    return v;
}

TEST_P(EndToEnd, Case)
{
    const RigCaseRow &k = GetParam();
    Rig &rig = test_rig();
    for (Need n : k.needs)
        SKIP_IF_LACKING(rig.name(), rig.lacks(n));
    Scratch s;
    std::vector<RigBoard> boards((size_t)std::max(1, k.run.adapters));
    std::promise<void> raw;
    std::shared_future<void> raw_seen = raw.get_future().share();
    bool raw_told = false;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < boards.size() && k.board; i++) {
        boards[i].raw = raw_seen;
        boards[i].line.emplace(Line::listen(rig_line(s, (int)i + 1)));
        threads.emplace_back([&, i] { k.board(boards[i]); });
    }
    RigRun r = rig.run(k.run, s, [&] {
        if (!raw_told)
            raw.set_value();
        raw_told = true;
    });
    // A board whose line nobody opened waits no longer: the run is over.
    for (size_t i = 0; i < threads.size(); i++)
        rig_nudge(rig_line(s, (int)i + 1));
    for (std::thread &t : threads)
        t.join();
    ASSERT_TRUE(r.ok) << r.fault;
    if (k.check_all)
        k.check_all(rig, r, boards);
    else
        k.check(rig, r, boards[0]);
}
