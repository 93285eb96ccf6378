// Choosing the adapter (VORNAL_ADAPTER) with the built loader on the real libftdi over the
// virtual adapters: the values refused before any adapter is touched, the values each form
// takes as the library parses it, the calls of a run that chooses none, and the kernel's
// driver given back. The forms the guest runs too are the rows of rig_cases.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include "answers.h"
#include "harness.h"
#include "rig.h"
#include "texts.h"

namespace
{

RigCase upload(int adapters, std::optional<std::string> choose)
{
    RigCase c;
    c.images = {{"a.bin", 40}};
    c.args = {"libftdi", "@DIR/a.bin", "0x100", "0x2"};
    c.adapters = adapters;
    c.choose = std::move(choose);
    return c;
}

// Runs upload() with a board on every adapter's line: what each board got in *seen.
RigRun upload_to_boards(const Scratch &s, int adapters, std::optional<std::string> choose,
                        std::vector<BoardRun> *seen)
{
    HostRig rig;
    std::vector<Line> lines;
    std::vector<std::thread> boards;
    seen->assign((size_t)adapters, BoardRun());
    for (int k = 1; k <= adapters; k++)
        lines.push_back(Line::listen(rig_line(s, k)));
    for (int k = 0; k < adapters; k++)
        boards.emplace_back(receiver(lines[k], (*seen)[k], ack, 40));
    RigRun r = rig.run(upload(adapters, std::move(choose)), s);
    for (int k = 1; k <= adapters; k++)
        rig_nudge(rig_line(s, k));
    for (std::thread &t : boards)
        t.join();
    return r;
}

// The vftdi log without its times: the calls in their order.
std::string calls(const std::string &log)
{
    return std::regex_replace(log, std::regex("^[0-9.]+ ", std::regex::multiline), "");
}

// Those of the open: up to its baud rate request (what follows goes with the line's timing).
std::string open_calls(const std::string &log)
{
    std::string c = calls(log);
    size_t baud = c.find(" baud ");
    return baud == std::string::npos ? c : c.substr(0, c.find('\n', baud) + 1);
}

TEST(Adapter, MalformedIsRefusedBeforeAnyAdapterIsTouched)
{
    struct {
        std::string value, shown;
    } cases[] = {
        {"", ""},
        {"x:1", "x:1"},
        {"S:0x0403:0x6001:A", "S:0x0403:0x6001:A"},
        {"s:0x0403:0x6001", "s:0x0403:0x6001"}, // no serial number part
        {"s:0x0403", "s:0x0403"},
        {"s::0x6001:A", "s::0x6001:A"},
        {"s:0x0403:x:A", "s:0x0403:x:A"},
        {"i:0x0403:0x6001:", "i:0x0403:0x6001:"},
        {"i:0x0403:0x6001:1x", "i:0x0403:0x6001:1x"},
        {"i:0x0403:0x6001:1:2", "i:0x0403:0x6001:1:2"},
        {"i:99999999999999999999:1", "i:99999999999999999999:1"}, // out of range
        {"d:1", "d:1"},
        {"d:1/", "d:1/"},
        {"d:/2", "d:/2"},
        {"d:1/2x", "d:1/2x"}, // libftdi 1.x's sscanf would take it as 1/2
        {"d: 1/2", "d: 1/2"},
        {"d:0001/002", "d:0001/002"},
        {"d:001-002", "d:001-002"},
        {"1-1:1.0", "1-1:1.0"}, // an interface
        {"usb1", "usb1"},       // a root hub
        {"1-", "1-"},
        {"-1", "-1"},
        {"01-1", "01-1"},
        {"1-01", "1-01"},
        {"1-1..2", "1-1..2"},
        {"1-1.", "1-1."},
        {"1-1.2.3.4.5.6.7.8", "1-1.2.3.4.5.6.7.8"}, // deeper than USB goes
        {"1-1.4 ", "1-1.4 "},
        {"1-1/../../../../etc", "1-1/../../../../etc"},
        {"\x1b[2J1-1", "?[2J1-1"},
        {std::string(100, 'a'), std::string(63, 'a') + "..."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("VORNAL_ADAPTER='" + c.value + "'");
        Scratch s;
        HostRig rig;
        RigRun r = rig.run(upload(2, c.value), s);
        ASSERT_TRUE(r.ok) << r.fault;
        EXPECT_EQ(r.out, banner + adapter_malformed(c.shown));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(s.read_log(), "") << "the bus was scanned";
    }
}

// Values of odd shape that a form takes, as the library parses them (numbers in any base,
// no index, the bus and device in any width): the adapter that gets the image, 0 for none.
TEST(Adapter, EachFormAsTheLibraryTakesIt)
{
    struct {
        const char *value;
        int got;
    } cases[] = {
        {"i:1027:24577", 1},
        {"i:0x0403:0x6001:0", 1},
        {"i:0x0403:0x6001:2", 0}, // two adapters: indexes 0 and 1
        {"s:1027:0x6001:BENCH-B", 2},
        {"s:0x0403:0x6001:BENCH-", 0}, // a serial number is matched whole
        {"s:0x0403:0x6001:", 0},
        {"s:0x0403:0x6010:BENCH-A", 0}, // another product: an FT2232
        {"d:002/012", 2},
        {"d:2/12", 2},
        {"d:01/011", 1},
        {"d:1/12", 0},
        {"d:0/0", 0},
        {"2-1.4", 2},
        {"2-1", 0},             // the hub in front of it: no adapter there
        {"1-7.4.1.2.3.4.5", 0}, // as deep as USB goes, with nothing there
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("VORNAL_ADAPTER='") + c.value + "'");
        Scratch s;
        std::vector<BoardRun> seen;
        RigRun r = upload_to_boards(s, 2, std::string(c.value), &seen);
        ASSERT_TRUE(r.ok) << r.fault;
        if (c.got) {
            EXPECT_EQ(r.out, report(9600, "0x02", 40, 0x100) + ack_dump + upload_done + end_line);
            EXPECT_EQ(r.status, 0);
        } else {
            EXPECT_EQ(r.out, banner + open_failed(lib.not_found));
            EXPECT_EQ(r.status, 255);
        }
        for (int k = 1; k <= 2; k++)
            EXPECT_EQ(seen[k - 1].image, k == c.got ? pattern(40) : Bytes{}) << "adapter " << k;
    }
}

// A port path takes only an FT232R: a mistyped one that names another device (here an FT2232's
// ids) leaves it untouched, where the library's own forms open what they name.
TEST(Adapter, APortPathTakesOnlyAnFT232R)
{
    for (auto [choose, opened] : {std::pair{"1-1", false}, {"s:0x0403:0x6010:VFTDI001", true}}) {
        SCOPED_TRACE(choose);
        Scratch s;
        Options o;
        o.env = {"VFTDI_PRODUCT1=6010", "VFTDI_PORT1=1-1", std::string("VORNAL_ADAPTER=") + choose};
        // Rate 0: once open, the run ends at the refused rate.
        Result r =
            run_loader(s, {LOADER_BIN, "libftdi", s.image("a.bin", 4), "0", "0", "-b", "0"}, o);
        std::string log = s.read_log();
        EXPECT_NE(log.find("usb plugged 1 adapter(s)"), std::string::npos) << log;
        EXPECT_EQ(log.find("dev1 open") != std::string::npos, opened) << log;
        EXPECT_EQ(r.out,
                  banner + (opened ? baud_failed(lib.silly_baud) : open_failed(lib.not_found)));
        EXPECT_EQ(r.status, 255);
    }
}

// Unset, the run makes the calls of ftdi_usb_open as before the choice existed: those of
// the library's own way to name the first adapter, i:VID:PID:0, call for call.
TEST(Adapter, UnsetMakesTheCallsOfTheFirstAdapter)
{
    std::string logs[2];
    for (int i = 0; i < 2; i++) {
        Scratch s;
        std::vector<BoardRun> seen;
        RigRun r = upload_to_boards(
            s, 2, i == 0 ? std::nullopt : std::optional<std::string>("i:0x0403:0x6001:0"), &seen);
        ASSERT_TRUE(r.ok) << r.fault;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(seen[0].image, pattern(40));
        logs[i] = std::regex_replace(open_calls(s.read_log()), std::regex(s.dir), "@DIR");
    }
    EXPECT_NE(logs[0].find("dev1 claim 0\ndev1 control 0x40 0x00"), std::string::npos) << logs[0];
    EXPECT_EQ(logs[0].find("dev2"), std::string::npos) << "the other adapter was touched";
    EXPECT_EQ(logs[0], logs[1]);
}

// The close gives the adapter back to the kernel's driver where the library can: libftdi
// 1.x's reattach mode has libusb detach it at the claim and bind it again at the release;
// libftdi 0.20 detaches it itself and leaves it so.
TEST(Adapter, TheKernelDriverIsGivenBackWhereTheLibraryCan)
{
    Scratch s;
    std::vector<BoardRun> seen;
    RigRun r = upload_to_boards(s, 1, std::nullopt, &seen);
    ASSERT_TRUE(r.ok) << r.fault;
    EXPECT_EQ(r.status, 0);
    std::string log = calls(s.read_log());
    size_t release = log.find("dev1 release 0\n");
    ASSERT_NE(release, std::string::npos) << log;
    if (lib.gives_back_tty) {
        EXPECT_NE(log.find("dev1 auto-detach 1\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("dev1 detach"), std::string::npos) << log;
        EXPECT_EQ(log.find("dev1 attach 0\n"), release + strlen("dev1 release 0\n")) << log;
    } else {
        EXPECT_NE(log.find("dev1 detach 0: No data available\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("attach 0"), std::string::npos) << log;
    }
}

} // namespace
