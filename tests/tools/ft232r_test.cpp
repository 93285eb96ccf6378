// The FT232R model itself (tools/ft232r.h), without a transport: its requests, its receive
// buffer, IN packets and latency timer, and its transmit buffer, held to the chip's own
// figures. Each transport's tests (vftdi's here, the gadget's in tests/vm) show the same
// chip through the real libftdi.
#include <gtest/gtest.h>

#include <string>

#include "common.h"
#include "ft232r.h"

namespace
{

using namespace ft232r;

const double t0 = 100; // any moment: the chip counts from its power-up

Chip chip()
{
    return power_up(t0);
}

// Bytes 0, 1, 2, ... from the far end at t.
void send(Chip &c, double t, size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)i;
    line_in(c, t, b.data(), n);
}

struct RequestCase {
    const char *name;
    uint8_t req;
    uint16_t value, index;
    Bytes reply; // the data stage of an IN request
    bool stall;
    const char *shown; // in the logs
};
void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << c.name;
}

class Request : public testing::TestWithParam<RequestCase>
{
};

// What libftdi and ftdi_sio ask of the chip, and what it answers; anything else stalls.
INSTANTIATE_TEST_SUITE_P(
    Table, Request,
    testing::Values(RequestCase{"ModemStatus", 0x05, 0, 0, {0x01, 0x60}, false, "modem-status"},
                    RequestCase{"LatencyTimerDefault", 0x0a, 0, 0, {16}, false, "get-latency"},
                    RequestCase{"ReadPins", 0x0c, 0, 0, {0xff}, false, "read-pins"},
                    RequestCase{"BlankEeprom", 0x90, 0, 0x0a, {0xff, 0xff}, false, "read-eeprom"},
                    RequestCase{"EepromWrite", 0x91, 0x1234, 0x02, {}, false, "write-eeprom"},
                    RequestCase{"EepromErase", 0x92, 0, 0, {}, false, "erase-eeprom"},
                    RequestCase{"EventChar", 0x06, 0x017e, 0, {}, false, "event-char"},
                    RequestCase{"ErrorChar", 0x07, 0x0100, 0, {}, false, "error-char"},
                    RequestCase{"FlowControl", 0x02, 0, 0x0100, {}, false, "flow 0x0100"},
                    RequestCase{"Bitmode", 0x0b, 0x01ff, 0, {}, false, "bitmode 0x01ff"},
                    RequestCase{"Unknown08", 0x08, 0, 0, {}, true, "unknown"},
                    RequestCase{"Unknown0d", 0x0d, 0, 0, {}, true, "unknown"},
                    RequestCase{"Unknown93", 0x93, 0, 0, {}, true, "unknown"}),
    [](const testing::TestParamInfo<RequestCase> &i) { return i.param.name; });

TEST_P(Request, Answered)
{
    const RequestCase &k = GetParam();
    Chip c = chip();
    Reply r = request(c, k.req, k.value, k.index, t0);
    EXPECT_EQ(r.stall, k.stall);
    EXPECT_EQ(Bytes(r.data, r.data + r.len), k.reply);
    EXPECT_EQ(describe(c, k.req, k.value, k.index), k.shown);
}

TEST(Chip, SettingsKeptAsRequested)
{
    Chip c = chip();
    request(c, FTDI_SIO_SET_EVENT_CHAR, 0x017e, 0, t0);
    request(c, FTDI_SIO_SET_ERROR_CHAR, 0x0100, 0, t0);
    request(c, FTDI_SIO_SET_FLOW_CTRL, 0, 0x0200, t0);
    request(c, FTDI_SIO_SET_BITMODE, 0x0201, 0, t0);
    EXPECT_EQ(c.event_char, 0x017e);
    EXPECT_EQ(c.error_char, 0x0100);
    EXPECT_EQ(c.flow, 0x0200);
    EXPECT_EQ(c.bitmode, 0x0201);
}

// The high byte of wValue says which of DTR and RTS the low byte sets.
TEST(Chip, ModemControlSetsOnlyTheMaskedLines)
{
    struct {
        uint16_t value;
        const char *after;
    } steps[] = {{0x0101, "modem dtr=1 rts=0"}, {0x0202, "modem dtr=1 rts=1"},
                 {0x0003, "modem dtr=1 rts=1"}, {0x0100, "modem dtr=0 rts=1"},
                 {0x0300, "modem dtr=0 rts=0"}, {0x0303, "modem dtr=1 rts=1"}};
    Chip c = chip();
    EXPECT_EQ(describe(c, FTDI_SIO_MODEM_CTRL, 0, 0), "modem dtr=0 rts=0");
    for (auto &s : steps) {
        EXPECT_FALSE(request(c, FTDI_SIO_MODEM_CTRL, s.value, 0, t0).stall);
        EXPECT_EQ(describe(c, FTDI_SIO_MODEM_CTRL, s.value, 0), s.after) << s.value;
    }
}

// A divisor of 3 MHz: 14 bits whole, and the fraction's code in value bits 14-15 and index
// bit 0 (0, 1/2, 1/4, 1/8, 3/8, 5/8, 3/4, 7/8), as the chip's data sheet gives it; whole
// divisors 0 and 1 are 3 and 2 MBd.
TEST(Chip, BaudRateFromTheDivisor)
{
    const double eighths[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};
    for (int code = 0; code < 8; code++) {
        int value = 26 | (code & 3) << 14, index = code >> 2;
        EXPECT_DOUBLE_EQ(decode_baud(value, index), 3e6 / (26 + eighths[code])) << code;
    }
    EXPECT_EQ(decode_baud(0, 0), 3000000);
    EXPECT_EQ(decode_baud(1, 0), 2000000);
    EXPECT_DOUBLE_EQ(decode_baud(0x4138, 0), 9600); // 312.5
    Chip c = chip();
    request(c, FTDI_SIO_SET_BAUD_RATE, 0x001a, 0, t0);
    EXPECT_NEAR(c.rate, 115384.6, 0.1);
    EXPECT_EQ(describe(c, FTDI_SIO_SET_BAUD_RATE, 0x001a, 0), "baud 115385");
}

TEST(Chip, FrameBitsFromTheDataFormat)
{
    struct {
        uint16_t value;
        double bits;
        const char *shown;
    } cases[] = {{0x0008, 10, "data 8 bits parity 0 stop 0, 10.0 bits a byte"},
                 {0x0007, 9, "data 7 bits parity 0 stop 0, 9.0 bits a byte"},
                 {0x0108, 11, "data 8 bits parity 1 stop 0, 11.0 bits a byte"},
                 {0x0808, 10.5, "data 8 bits parity 0 stop 1, 10.5 bits a byte"},
                 {0x1208, 12, "data 8 bits parity 2 stop 2, 12.0 bits a byte"}};
    for (auto &k : cases) {
        Chip c = chip();
        request(c, FTDI_SIO_SET_DATA, k.value, 0, t0);
        EXPECT_EQ(c.frame_bits, k.bits) << k.value;
        EXPECT_EQ(c.data, k.value);
        EXPECT_DOUBLE_EQ(byte_time(c), k.bits / 9600);
        EXPECT_EQ(describe(c, FTDI_SIO_SET_DATA, k.value, 0), k.shown);
    }
}

TEST(Chip, LatencyTimerOfAtLeastOneMillisecond)
{
    Chip c = chip();
    EXPECT_EQ(c.latency_ms, kFt232rLatencyMs);
    for (auto [set, kept] : {std::pair{100, 100}, {0, 1}, {255, 255}, {0x1ff, 255}}) {
        request(c, FTDI_SIO_SET_LATENCY_TIMER, (uint16_t)set, 0, t0);
        Reply r = request(c, FTDI_SIO_GET_LATENCY_TIMER, 0, 0, t0);
        EXPECT_EQ(Bytes(r.data, r.data + r.len), Bytes{(uint8_t)kept}) << set;
        EXPECT_EQ(describe(c, FTDI_SIO_SET_LATENCY_TIMER, (uint16_t)set, 0),
                  "latency " + std::to_string(kept));
    }
}

// Bytes reach the chip one frame time apart and fill the receive buffer; what finds it full
// is dropped and counted.
TEST(Chip, ReceiveBufferHoldsItsSizeAndDropsTheRest)
{
    Chip c = chip();
    request(c, FTDI_SIO_SET_BAUD_RATE, 0x001a, 0, t0); // 115385 baud
    double bt = byte_time(c);
    send(c, t0, 1000);
    EXPECT_DOUBLE_EQ(next_arrival(c), t0 + bt);
    rx_advance(c, t0 + 10.5 * bt);
    EXPECT_EQ(c.rx.size(), 10u);
    rx_advance(c, t0 + 1);
    EXPECT_EQ(c.rx.size(), kFt232rRxBuffer);
    EXPECT_EQ(c.dropped, (long)(1000 - kFt232rRxBuffer));
    EXPECT_EQ(next_arrival(c), kNever);
    for (size_t i = 0; i < c.rx.size(); i++)
        ASSERT_EQ(c.rx[i], (uint8_t)i) << "the first bytes are kept, in order";
}

// Data in IN packets that the host has not read yet still takes its room in the buffer.
TEST(Chip, BytesInFlightKeepTheirRoom)
{
    Chip c = chip();
    c.rx_in_flight = 62;
    send(c, t0, 300);
    rx_advance(c, t0 + 1);
    EXPECT_EQ(c.rx.size(), kFt232rRxBuffer - 62);
    EXPECT_EQ(c.dropped, (long)(300 - (kFt232rRxBuffer - 62)));
}

// A byte that comes while the line is busy waits for the one before it.
TEST(Chip, LineCarriesBytesBackToBack)
{
    Chip c = chip();
    double bt = byte_time(c); // 9600 baud, 8N1
    EXPECT_DOUBLE_EQ(bt, 10 / 9600.0);
    send(c, t0, 2);
    send(c, t0 + bt / 2, 1); // behind the two before it
    send(c, t0 + 10, 1);     // the line was idle
    ASSERT_EQ(c.line.size(), 4u);
    EXPECT_DOUBLE_EQ(c.line[1].at, t0 + 2 * bt);
    EXPECT_DOUBLE_EQ(c.line[2].at, t0 + 3 * bt);
    EXPECT_DOUBLE_EQ(c.line[3].at, t0 + 10 + bt);
}

TEST(Chip, InPacketsCarryTheStatusAndAtMostAPacket)
{
    Chip c = chip();
    send(c, t0, 100);
    rx_advance(c, t0 + 1);
    EXPECT_TRUE(packet_ready(c));
    uint8_t buf[kFt232rPacket + 8];
    EXPECT_EQ(in_packet(c, buf, sizeof buf, t0 + 1), (int)(kFt232rPacket - 2));
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x60);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[kFt232rPacket - 1], kFt232rPacket - 3);
    EXPECT_EQ(c.rx.size(), 100 - (kFt232rPacket - 2));
    EXPECT_FALSE(packet_ready(c));
    EXPECT_EQ(in_packet(c, buf, 5, t0 + 1), 3); // a buffer of 5 takes the status and 3 bytes
    EXPECT_EQ(buf[2], kFt232rPacket - 2);
    EXPECT_EQ(in_packet(c, buf, 1, t0 + 1), -1);
    EXPECT_EQ(c.rx.size(), 35u);
    EXPECT_EQ(in_packet(c, buf, sizeof buf, t0 + 1), 35);
    EXPECT_EQ(in_packet(c, buf, sizeof buf, t0 + 1), 0); // the status alone
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x60);
}

// The latency timer runs from the last packet; a full packet's data does not wait for it.
TEST(Chip, LatencyTimerAndFullPackets)
{
    Chip c = chip();
    EXPECT_DOUBLE_EQ(latency_due(c), t0 + kFt232rLatencyMs / 1000.0);
    uint8_t buf[kFt232rPacket];
    in_packet(c, buf, sizeof buf, t0 + 1);
    EXPECT_DOUBLE_EQ(latency_due(c), t0 + 1 + kFt232rLatencyMs / 1000.0);
    EXPECT_EQ(full_packet_at(c), kNever);
    double bt = byte_time(c);
    send(c, t0 + 2, 70);
    EXPECT_DOUBLE_EQ(full_packet_at(c), t0 + 2 + (kFt232rPacket - 2) * bt);
    rx_advance(c, t0 + 3);
    EXPECT_EQ(full_packet_at(c), 0);
}

TEST(Chip, ResetPurgesAndRestartsTheTimer)
{
    for (uint16_t value : {FTDI_SIO_RESET_SIO, FTDI_SIO_RESET_PURGE_RX, FTDI_SIO_RESET_PURGE_TX}) {
        SCOPED_TRACE(value);
        Chip c = chip();
        double bt = byte_time(c);
        send(c, t0, 20); // ten have arrived at the reset, ten are still on the line
        for (int i = 0; i < 20; i++)
            tx_in(c, t0, (uint8_t)i); // ten have left the line at the reset
        double t = t0 + 10.5 * bt;
        request(c, FTDI_SIO_RESET, value, 0, t);
        bool rx = value != FTDI_SIO_RESET_PURGE_TX, tx = value != FTDI_SIO_RESET_PURGE_RX;
        EXPECT_EQ(c.rx.size(), rx ? 0u : 10u);
        EXPECT_EQ(c.line.size(), 10u) << "bytes still on the line come all the same";
        std::string out;
        tx_out(c, t0 + 100, out);
        EXPECT_EQ(out.size(), tx ? 10u : 20u) << "what left the line before the reset is sent";
        EXPECT_DOUBLE_EQ(latency_due(c),
                         (value == FTDI_SIO_RESET_SIO ? t : t0) + kFt232rLatencyMs / 1000.0);
    }
    EXPECT_EQ(describe(chip(), FTDI_SIO_RESET, 0, 0), "reset sio");
    EXPECT_EQ(describe(chip(), FTDI_SIO_RESET, 1, 0), "reset purge-rx");
    EXPECT_EQ(describe(chip(), FTDI_SIO_RESET, 2, 0), "reset purge-tx");
}

// The host's bytes enter the transmit buffer while it has room and leave at the line rate.
TEST(Chip, TransmitBufferFillsAndEmptiesAtTheLineRate)
{
    Chip c = chip();
    double bt = byte_time(c);
    for (size_t i = 0; i < kFt232rTxBuffer; i++) {
        ASSERT_EQ(tx_accept_time(c, t0), t0) << i;
        tx_in(c, t0, (uint8_t)i);
    }
    EXPECT_EQ(tx_room(c), 0);
    // The next waits until the first has left the line.
    EXPECT_DOUBLE_EQ(tx_accept_time(c, t0), t0 + bt);
    EXPECT_DOUBLE_EQ(tx_accept_time(c, t0 + 5), t0 + 5);
    std::string out;
    tx_out(c, t0 + 3.5 * bt, out);
    EXPECT_EQ(out, std::string("\x00\x01\x02", 3));
    EXPECT_EQ(tx_room(c), 3);
    tx_in(c, t0 + 3.5 * bt, 0xaa); // behind the rest: the line is still busy
    EXPECT_NEAR(c.tx.back().finish, t0 + (kFt232rTxBuffer + 1) * bt, 1e-9);
    tx_in(c, t0 + 1000, 0xbb); // after the line went idle
    EXPECT_DOUBLE_EQ(c.tx.back().finish, t0 + 1000 + bt);
    // The line closes: what the buffer had taken by then goes, the rest is forgotten.
    out.clear();
    tx_flush(c, t0 + 10, out);
    EXPECT_EQ(out.size(), kFt232rTxBuffer - 3 + 1);
    EXPECT_EQ((uint8_t)out.back(), 0xaa);
    EXPECT_TRUE(c.tx.empty());
}

} // namespace
