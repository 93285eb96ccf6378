// The virtual FT232R adapter under the real libftdi 0.20 (preloaded by the test's
// environment): what libftdi and a program see of the chip, its line and its faults.
#include <ftdi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <usb.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vftdi_fixture.h"

namespace
{

// The probe, then the real open: claim, reset, the library's 9600 baud. A write and a read
// that the adapter fails keep the libusb 0.1 code; a close from a signal handler during a
// write leaves the write -EBADF from the dead descriptor.
const LibraryCodes codes = {
    "libftdi0",
    {"dev1 open", "dev1 line: connected to", "dev1 claim 0",
     "control 0x40 0x00 0x0000 0x0000 reset sio", "control 0x40 0x03 0x4138 0x0000 baud 9600"},
    -5,
    -5,
    -9,
};
INSTANTIATE_TEST_SUITE_P(Table, Libftdi, testing::Values(codes), library_name);

TEST_F(Adapter, DescriptorStrings)
{
    Ftdi f;
    ftdi_device_list *list = nullptr;
    ASSERT_EQ(ftdi_usb_find_all(&f.c, &list, 0x0403, 0x6001), 1);
    char maker[64], product[64], serial[64];
    ASSERT_EQ(ftdi_usb_get_strings(&f.c, list->dev, maker, sizeof maker, product, sizeof product,
                                   serial, sizeof serial),
              0);
    EXPECT_STREQ(maker, "FTDI");
    EXPECT_STREQ(product, "FT232R USB UART");
    EXPECT_STREQ(serial, "VFTDI001");
    ftdi_list_free(&list);
    EXPECT_EQ(ftdi_usb_open_desc(&f.c, 0x0403, 0x6001, "FT232R USB UART", "VFTDI001"), 0);
    ftdi_usb_close(&f.c);
    EXPECT_EQ(ftdi_usb_open_desc(&f.c, 0x0403, 0x6001, nullptr, "nosuch"), -3);
}

struct BaudCase {
    int asked;
    const char *request; // value and index as the library sends them
    long rate;           // what the chip makes of them
};
void PrintTo(const BaudCase &c, std::ostream *os)
{
    *os << c.asked;
}

class Baud : public Adapter, public testing::WithParamInterface<BaudCase>
{
};

// The 3 MHz divisor with every fraction code; the rates are 3 MHz / divisor, rounded.
INSTANTIATE_TEST_SUITE_P(Table, Baud,
                         testing::Values(BaudCase{300, "0x2710 0x0000", 300},
                                         BaudCase{4800, "0x0271 0x0000", 4800},
                                         BaudCase{9600, "0x4138 0x0000", 9600},         // 312 + 1/2
                                         BaudCase{57600, "0xc034 0x0000", 57554},       // 52 + 1/8
                                         BaudCase{115200, "0x001a 0x0000", 115385},     // 26
                                         BaudCase{113744, "0x001a 0x0001", 113744},     // 26 + 3/8
                                         BaudCase{73846, "0x4028 0x0001", 73846},       // 40 + 5/8
                                         BaudCase{279070, "0x800a 0x0001", 279070},     // 10 + 3/4
                                         BaudCase{233010, "0xc00c 0x0001", 233010},     // 12 + 7/8
                                         BaudCase{921600, "0x8003 0x0000", 923077},     // 3 + 1/4
                                         BaudCase{1000000, "0x0003 0x0000", 1000000},   // 3
                                         BaudCase{3000000, "0x0000 0x0000", 3000000})); // divisor 0

TEST_P(Baud, DecodedFromTheDivisor)
{
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    ASSERT_EQ(ftdi_set_baudrate(&f.c, GetParam().asked), 0) << f.error();
    std::string want = std::string("control 0x40 0x03 ") + GetParam().request + " baud " +
                       std::to_string(GetParam().rate) + "\n";
    EXPECT_TRUE(logged(want)) << want << log_text();
}

TEST_F(Adapter, DivisorOneIsTwoMegabaud)
{
    // libftdi's own rounding never asks for it; the chip still knows the code.
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    EXPECT_EQ(usb_control_msg(f.c.usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_SET_BAUDRATE_REQUEST, 1, 0,
                              nullptr, 0, 1000),
              0);
    EXPECT_TRUE(logged("control 0x40 0x03 0x0001 0x0000 baud 2000000\n")) << log_text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenFault,
    testing::Values(FaultCase{"busses", -1, "usb_find_busses() failed"},
                    FaultCase{"devices", -2, "usb_find_devices() failed"},
                    FaultCase{"open", -4, "usb_open() failed"},
                    FaultCase{"claim", -5,
                              "unable to claim usb device. Make sure the default FTDI driver is "
                              "not in use"},
                    FaultCase{"reset", -6, "ftdi_usb_reset failed"},
                    FaultCase{"baud", -7, "set baudrate failed"},
                    FaultCase{"perm", -8, "inappropriate permissions on device!"},
                    FaultCase{"close", -10, "unable to close device"},
                    FaultCase{" claim ,nosuch", -5,
                              "unable to claim usb device. Make sure the default FTDI driver is "
                              "not in use"}));

TEST_F(Adapter, IdleReadReturnsZeroAfterTheLatencyTimer)
{
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    unsigned char buf[512];
    // The timer runs from the last packet, which the first read brings: the second answer
    // comes a timer period after it, so both reads take at least that (lower bounds only).
    double t = now_s();
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0);
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0);
    EXPECT_GE(now_s() - t, 0.014);

    ASSERT_EQ(ftdi_set_latency_timer(&f.c, 100), 0);
    unsigned char lat = 0;
    ASSERT_EQ(ftdi_get_latency_timer(&f.c, &lat), 0);
    EXPECT_EQ(lat, 100);
    t = now_s();
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0);
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0);
    EXPECT_GE(now_s() - t, 0.095);
}

TEST_F(Adapter, ThousandBytesWaitingReadIn512s)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 115200));
    // A long latency timer keeps one transfer open while all 1000 bytes come in.
    ASSERT_EQ(ftdi_set_latency_timer(&f.c, 255), 0);
    Bytes want = pattern(1000);
    std::thread target([&] {
        sleep_ms(50);
        far.write(want);
    });
    unsigned char buf[512];
    int first = 0;
    for (int i = 0; i < 20 && first == 0; i++)
        first = ftdi_read_data(&f.c, buf, 512);
    target.join();
    ASSERT_EQ(first, 512);
    Bytes got(buf, buf + 512);
    ASSERT_EQ(ftdi_read_data(&f.c, buf, 512), 488);
    got.insert(got.end(), buf, buf + 488);
    EXPECT_EQ(got, want);
    EXPECT_EQ(ftdi_read_data(&f.c, buf, 512), 0);
}

TEST_F(Adapter, ReceiveFifoDropsWhatTheHostDoesNotRead)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 115200));
    Bytes sent = pattern(1000);
    far.write(sent); // on the line for about 87 ms; nobody reads for a second
    sleep_ms(1000);
    Bytes got = f.read_all(1000, 300);
    EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + kFt232rRxBuffer));
    long dropped = 0;
    std::istringstream log(log_text());
    for (std::string l; std::getline(log, l);)
        if (l.find(" bytes dropped (receive FIFO full)") != std::string::npos)
            dropped += std::stol(l.substr(l.find("rx: ") + 4));
    EXPECT_EQ(dropped, (long)(sent.size() - kFt232rRxBuffer)) << log_text();
}

TEST_F(Adapter, FarEndWritingAheadQueuesOnTheLine)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 921600));
    // More than the line holds ahead of the chip: the far end's socket has to wait.
    Bytes sent = pattern(100000);
    double t = now_s();
    far.write(sent);
    Bytes got = f.read_all(sent.size(), 500, 4096);
    double took = now_s() - t;
    // The reader may miss a few bytes on a busy machine; the end always comes through.
    ASSERT_GT(got.size(), 62u);
    ASSERT_LE(got.size(), sent.size());
    EXPECT_EQ(Bytes(got.end() - 62, got.end()), Bytes(sent.end() - 62, sent.end()));
    EXPECT_GE(took, sent.size() * 10 / 923077.0 * 0.95);
}

TEST_F(Adapter, FarEndSeesTheLineRate)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far));
    Bytes data = pattern(600), got;
    std::thread target([&] { got = far.read(600, 2000); });
    double t = now_s();
    EXPECT_EQ(f.write(data), 600);
    double took = now_s() - t;
    target.join();
    EXPECT_EQ(got, data);
    // At 9600 baud: the write returns once its last byte is in the 128-byte FIFO, and the
    // far end gets the bytes over the time the line takes (lower bounds only).
    EXPECT_GE(took, (600 - 128) * 10 / 9600.0 * 0.95);
    EXPECT_GE(far.last_at - far.first_at, 599 * 10 / 9600.0 * 0.9);
    EXPECT_TRUE(logged("dev1 write 600\n"));
}

TEST_F(Adapter, CloseHandsTheFifoToTheFarEnd)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far));
    Bytes data = pattern(120); // all in the FIFO at once, 125 ms of line at 9600
    ASSERT_EQ(f.write(data), 120);
    ftdi_usb_close(&f.c);
    EXPECT_EQ(far.read(1000, 2000), data);
    EXPECT_TRUE(far.eof);
}

// With VFTDI_CLOSE_AFTER_READ the close waits for the far end's read (QEMU's serial port
// drops what it has not read at the close); without, the far end sees it at once.
TEST_F(Adapter, CloseWaitsForTheFarEndsReadWhenAsked)
{
    for (bool until_read : {true, false}) {
        SCOPED_TRACE(until_read ? "VFTDI_CLOSE_AFTER_READ=1" : "by default");
        if (until_read)
            setenv("VFTDI_CLOSE_AFTER_READ", "1", 1);
        else
            unsetenv("VFTDI_CLOSE_AFTER_READ");
        Line far = Line::listen(line);
        Ftdi f;
        ASSERT_TRUE(open_linked(f, far));
        Bytes data = pattern(120);
        ASSERT_EQ(f.write(data), 120);
        ftdi_usb_close(&f.c);
        sleep_ms(300);
        EXPECT_EQ(far.hung_up(), !until_read);
        EXPECT_EQ(far.read(120, 2000), data);
        EXPECT_TRUE(far.read(1, 2000).empty());
        EXPECT_TRUE(far.eof);
    }
    unsetenv("VFTDI_CLOSE_AFTER_READ");
}

TEST_F(Adapter, TransferPastItsTimeLimitFails)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 4800));
    // 4096 bytes need 8.5 s at 4800 baud; the limit is cut to 1 s to keep the test short.
    f.c.usb_write_timeout = 1000;
    Bytes data = pattern(4096);
    EXPECT_EQ(f.write(data), -110);
    EXPECT_TRUE(logged("dev1 write 4096 failed -110 (timeout, ")) << log_text();
    // What fitted went out: the FIFO's 128 and about a second of line.
    Bytes got = far.read(4096, 1000);
    EXPECT_GT(got.size(), 128u);
    EXPECT_LT(got.size(), 4096u);
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + got.size()));
    // The link goes on working.
    f.c.usb_write_timeout = 5000;
    EXPECT_EQ(f.write(bytes("ok")), 2);
    EXPECT_EQ(far.read(2, 2000), bytes("ok"));
}

struct UnplugCase {
    int after;     // VFTDI_UNPLUG_AFTER_BYTES
    int first;     // size of the first write
    int first_res; // its result
};
void PrintTo(const UnplugCase &c, std::ostream *os)
{
    *os << "after " << c.after << ", write " << c.first;
}

class UnplugAfterBytes : public Adapter, public testing::WithParamInterface<UnplugCase>
{
};

INSTANTIATE_TEST_SUITE_P(Table, UnplugAfterBytes,
                         // The write in flight returns what it moved, as on the real stack.
                         testing::Values(UnplugCase{100, 300, 100}, UnplugCase{100, 100, 100},
                                         UnplugCase{0, 10, 0}, UnplugCase{1000, 3000, 1000}));

TEST_P(UnplugAfterBytes, EveryCallFailsAsForAnUnpluggedDevice)
{
    const UnplugCase &c = GetParam();
    setenv("VFTDI_UNPLUG_AFTER_BYTES", std::to_string(c.after).c_str(), 1);
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 115200));
    Bytes data = pattern(c.first);
    EXPECT_EQ(f.write(data), c.first_res);
    // The far end gets exactly what the adapter took, then the line goes dead.
    EXPECT_EQ(far.read(c.first + 1, 3000), Bytes(data.begin(), data.begin() + c.after));
    EXPECT_TRUE(far.eof);
    EXPECT_TRUE(logged("dev1 unplug (after bytes)")) << log_text();

    EXPECT_EQ(f.write(bytes("x")), -19);
    unsigned char buf[64];
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), -19);
    EXPECT_EQ(ftdi_set_baudrate(&f.c, 9600), -2);
    EXPECT_EQ(ftdi_usb_close(&f.c), -1); // the release fails, the close does not
    // Gone from the bus until the next scan with nothing open plugs it back in.
    Ftdi again;
    EXPECT_EQ(again.open(), 0) << again.error();
}

TEST_F(Adapter, UnplugAfterMilliseconds)
{
    setenv("VFTDI_UNPLUG_AFTER_MS", "300", 1);
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far));
    unsigned char buf[64];
    int r = 0;
    double t = now_s();
    while (r == 0 && now_s() - t < 5)
        r = ftdi_read_data(&f.c, buf, sizeof buf);
    EXPECT_EQ(r, -19);
    EXPECT_GE(now_s() - t, 0.2);
    EXPECT_TRUE(far.read(1, 2000).empty());
    EXPECT_TRUE(far.eof);
    EXPECT_TRUE(logged("dev1 unplug (timer)"));
    EXPECT_EQ(f.write(bytes("x")), -19);
}

TEST_F(Adapter, NoFarEnd)
{
    Ftdi f; // nobody listens on the line
    ASSERT_EQ(f.open(), 0) << f.error();
    EXPECT_EQ(f.write(pattern(300)), 300);
    unsigned char buf[64];
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0);
    EXPECT_TRUE(logged("dev1 line: no far end at " + line));
}

TEST_F(Adapter, FarEndClosingDoesNotHurtTheProgram)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_TRUE(open_linked(f, far, 921600));
    far.close();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(f.write(pattern(4096)), 4096); // no SIGPIPE, the bytes just vanish
    unsigned char buf[64];
    EXPECT_EQ(ftdi_read_data(&f.c, buf, sizeof buf), 0);
    EXPECT_TRUE(logged("dev1 line: closed (far end"));
}

// Signal mask of each thread of this process but the calling one.
std::vector<unsigned long long> other_threads_blocked()
{
    std::vector<unsigned long long> masks;
    std::string self = std::to_string(gettid());
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d)) {
        std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == self)
            continue;
        std::ifstream st("/proc/self/task/" + tid + "/status");
        std::string key;
        while (st >> key)
            if (key == "SigBlk:") {
                std::string hex;
                st >> hex;
                masks.push_back(std::stoull(hex, nullptr, 16));
            }
    }
    closedir(d);
    return masks;
}

TEST_F(Adapter, LineThreadBlocksSignals)
{
    Line far = Line::listen(line);
    Ftdi f;
    ASSERT_EQ(f.open(), 0) << f.error();
    auto masks = other_threads_blocked();
    ASSERT_FALSE(masks.empty());
    for (unsigned long long m : masks)
        for (int sig : {SIGINT, SIGALRM, SIGTERM, SIGPIPE, SIGCHLD})
            EXPECT_TRUE(m >> (sig - 1) & 1) << "signal " << sig << " mask " << std::hex << m;
}

} // namespace
