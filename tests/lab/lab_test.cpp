// The lab boards end to end: QEMU's MIPS Malta or ARM Versatile/PB runs the download
// receiver; the real loader, on the real libftdi over the virtual adapter, uploads the
// application and bridges a pty to its console, where the driver talks to QEMU's TMP105 model
// (on the Malta the shipped tmp275.o, on the SMBus; on the ARM board the same source, on the
// SBCon). Each case boots a board once and runs its group of cases against it; every case
// runs on both boards, and one that a board cannot run says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "lab_fixture.h"
#include "texts.h"
#include "tmp275.h"

// The conversions are used here as the oracle; the bus side never runs on the host.
extern "C" {
int i2c_start(void)
{
    abort();
}
int i2c_set_ctrl(int, int)
{
    abort();
}
int i2c_write_byte(int)
{
    abort();
}
int i2c_read_byte(int)
{
    abort();
}
int i2c_stop(void)
{
    abort();
}
}

namespace
{

const std::string echo_ok = "tmp275: [echo] i2c link OK \n";
const std::string echo_error = "tmp275: [echo] i2c link error \n";
const std::string read_error = "tmp275: [read] i2c link error\n";

// The console's reply to temp for a register value, by the driver's own conversions.
std::string temp_line(uint16_t r)
{
    tmp275_tp_t c, f;
    tmp275_xtoc((uint8_t)(r >> 8), (uint8_t)r, &c);
    tmp275_xtof((uint8_t)(r >> 8), (uint8_t)r, &f);
    return fmt(LAB_TEMP, c.s ? "-" : "", c.i, c.f, f.s ? "-" : "", f.i, f.f, r);
}

// The register the TMP105 model holds for millidegrees m at a resolution: m * 256 / 1000
// truncated, the bits below the resolution cleared.
uint16_t model_register(int m, int bits)
{
    return (uint16_t)((uint16_t)(int16_t)(m * 256 / 1000) & (0xffff << (16 - bits)));
}

// ---- Upload and console, at two line rates ----------------------------------------------

class LabRate : public testing::TestWithParam<std::tuple<const LabKind *, int>>
{
};

TEST_P(LabRate, UploadsTheApplicationAndTheConsoleAnswers)
{
    const LabKind &k = *std::get<0>(GetParam());
    LAB_NEEDS(k);
    int baud = std::get<1>(GetParam());
    Board b(k, baud);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    session(b, app_image(k), baud, [baud](Console &c) {
        // The help text (about 380 bytes) only at 115200: the adapter's receive FIFO holds
        // 256 bytes, and at 921600 the loader's terminal mode does not always read in time.
        if (baud == 115200) {
            EXPECT_EQ(c.ask("help"), wire(LAB_HELP));
        }
        c.pty.type("fxx\x7f\x08ly\r"); // DEL and BS rub out
        EXPECT_EQ(c.until(LAB_PROMPT),
                  "fxx\b \b\b \bly\r\n" + wire(fmt(LAB_UNKNOWN, "fly")) + LAB_PROMPT);
        EXPECT_EQ(c.ask("reg"), wire(LAB_USAGE_REG));
        EXPECT_EQ(c.ask("reg 256"), wire(LAB_USAGE_REG));
        EXPECT_EQ(c.ask("res 13"), wire(LAB_USAGE_RES));
        EXPECT_EQ(c.ask(""), "");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Lab, LabRate, testing::Combine(testing::ValuesIn(lab_kinds()), testing::Values(115200, 921600)),
    [](const testing::TestParamInfo<LabRate::ParamType> &i) {
        return std::string(std::get<0>(i.param)->name) + "_" + std::to_string(std::get<1>(i.param));
    });

class LabBoard : public testing::TestWithParam<const LabKind *>
{
};

// ---- The sensor -------------------------------------------------------------------------

TEST_P(LabBoard, TemperaturesThroughTheDriver)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k, LabNeed::sensor);
    Board b(k, 921600);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    session(b, app_image(k), 921600, [&](Console &c) {
        EXPECT_EQ(c.ask("echo"), wire(echo_ok));
        // The model's reset: 9 bits, limits 75 and 80 C.
        EXPECT_EQ(c.ask("reg 1"), wire(fmt(LAB_REG, 1, 0x00)));
        EXPECT_EQ(c.ask("reg 2"), wire(fmt(LAB_REG, 2, 0x4b00)));
        EXPECT_EQ(c.ask("reg 0x3"), wire(fmt(LAB_REG, 3, 0x5000)));
        struct {
            int bits, millidegrees;
        } cases[] = {
            {9, 25000},   {9, -10063},  {9, 127938}, {9, -55000},   {12, 25000},  {12, -10063},
            {12, 127938}, {12, -55000}, {12, 0},     {12, -62},     {12, 62},     {10, -10063},
            {10, 99999},  {11, -10063}, {11, 1000},  {12, -128000}, {9, -128000},
        };
        int bits = 9;
        for (auto &t : cases) {
            SCOPED_TRACE(std::to_string(t.millidegrees) + " at " + std::to_string(t.bits));
            if (t.bits != bits) {
                uint8_t cfg = (uint8_t)((t.bits - 9) << 5);
                EXPECT_EQ(c.ask("res " + std::to_string(t.bits)), wire(fmt(LAB_RES, t.bits, cfg)));
                EXPECT_EQ(c.ask("reg 1"), wire(fmt(LAB_REG, 1, cfg)));
                bits = t.bits;
            }
            ASSERT_TRUE(b.qmp.set_temperature(t.millidegrees));
            uint16_t r = model_register(t.millidegrees, t.bits);
            EXPECT_EQ(c.ask("temp"), wire(temp_line(r)));
            EXPECT_EQ(c.ask("reg 0"), wire(fmt(LAB_REG, 0, r)));
        }
    });
}

TEST_P(LabBoard, WithoutTheSensorTheDriverReportsTheLink)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k);
    Board b(k, 115200, false);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    session(b, app_image(k), 115200, [](Console &c) {
        EXPECT_EQ(c.ask("echo"), wire(echo_error));
        EXPECT_EQ(c.ask("temp"), wire(read_error + temp_line(0xffff)));
        EXPECT_EQ(c.ask("reg 1"), wire(read_error + fmt(LAB_REG, 1, 0x00ff)));
        EXPECT_EQ(c.ask("reg 2"), wire(read_error + fmt(LAB_REG, 2, 0xffff)));
        EXPECT_EQ(c.ask("res 12"), wire(read_error + LAB_RES_FAILED));
    });
}

// ---- The receiver's refusals ------------------------------------------------------------

TEST_P(LabBoard, ReceiverRefusesWhatItCannotRunAndKeepsListening)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k);
    Board b(k);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    const uint32_t ram = LAB_RAM_MB << 20, self = k.receiver_addr, base = k.ram_base;
    Bytes app = app_image(k);
    std::string app_path = b.s.path("app.bin"), empty = b.s.file("empty.bin", "");
    {
        std::ofstream(app_path, std::ios::binary).write((const char *)app.data(), app.size());
    }
    struct Case {
        const char *what;
        uint32_t addr;
        bool empty;
        int why;
    };
    std::vector<Case> cases = {
        {"onto the receiver", self, false, RCV_NAK_SELF},
        {"running into the receiver", self - 0x100, false, RCV_NAK_SELF},
        {"past the end of RAM", base + ram - 0x800, false, RCV_NAK_RAM},
        {"above RAM", base + ram, false, RCV_NAK_RAM},
        {"in the top of the address space", 0xc0000000, false, RCV_NAK_RAM},
        {"not word aligned", k.app_addr + 2, false, RCV_NAK_SHAPE},
        {"an empty image", k.app_addr, true, RCV_NAK_SHAPE},
    };
    if (&k == &malta) // RAM seen through KSEG0 and KSEG1 only
        cases.insert(cases.end(),
                     {{"onto the receiver through KSEG1", self + 0x20000000, false, RCV_NAK_SELF},
                      {"below KSEG0", 0x00100000, false, RCV_NAK_RAM}});
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string &img = c.empty ? empty : app_path;
        const uint8_t nak[4] = {'N', 'A', 'K', (uint8_t)c.why};
        Options o;
        o.env = lab_env;
        Result r = run_loader(b.s, upload_args(img, c.addr, 115200), o);
        EXPECT_EQ(r.out, report(115200, "0x43", c.empty ? 0 : (uint32_t)app.size(), c.addr) +
                             answer_line(nak) + refused_end);
        EXPECT_EQ(r.status, 1);
    }

    // The type byte, which the loader always sends as 0x43, and noise before a request: the
    // test plays the adapter on the line itself.
    {
        Line l = Line::connect(b.s.line());
        ASSERT_TRUE(l.connected());
        l.write(frame(k.app_addr, 16, 0x44));
        EXPECT_EQ(hex(l.read(4, 5000)), hex({'N', 'A', 'K', RCV_NAK_TYPE}));
        Bytes noise = {'D', 'L'}; // a request cut short, then a lone 'D'
        noise.insert(noise.end(), 14, 0x00);
        noise.insert(noise.end(), {'D', 'x', 'y'});
        l.write(noise);
        l.write(frame(self, 16, 0x43));
        EXPECT_EQ(hex(l.read(4, 5000)), hex({'N', 'A', 'K', RCV_NAK_SELF}));
    }

    // Still listening: the upload goes through and the application starts.
    session(b, app, 115200, [](Console &c) { EXPECT_EQ(c.ask("help"), wire(LAB_HELP)); });
}

// ---- A large image ----------------------------------------------------------------------

TEST_P(LabBoard, LargeImageArrivesWhole)
{
    const LabKind &k = *GetParam();
    LAB_NEEDS(k);
    Board b(k, 921600);
    ASSERT_TRUE(b.up()) << b.qemu_err();
    Bytes img = padded_app(k, 512 * 1024, 7);
    timed_session(b, img, 921600);
    // Byte for byte as sent, and not one byte more: RAM after it is as QEMU cleared it.
    std::string dump = b.s.path("ram.bin");
    ASSERT_NE(b.qmp
                  .command(fmt(R"({"execute":"pmemsave","arguments":{"val":%u,"size":%zu,)"
                               R"("filename":"%s"}})",
                               k.app_addr & k.phys_mask, img.size() + 256, dump.c_str()))
                  .find("return"),
              std::string::npos);
    Bytes ram = bytes(slurp(dump)), after(256, 0);
    ASSERT_EQ(ram.size(), img.size() + 256);
    EXPECT_TRUE(Bytes(ram.begin(), ram.begin() + img.size()) == img);
    EXPECT_EQ(hex(Bytes(ram.begin() + img.size(), ram.end())), hex(after));
}

INSTANTIATE_TEST_SUITE_P(Lab, LabBoard, testing::ValuesIn(lab_kinds()), lab_kind_name);

} // namespace
