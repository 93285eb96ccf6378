// The FT232R's buffers, timing and vendor requests, shared by both transports.
#include "ft232r.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>

namespace ft232r
{

// Models the chip as queues of timestamped bytes that move only when a caller passes in a time.
// Received bytes go from line_in through arrive into c.rx and leave by in_packet; bytes from the
// host get their finish time in tx_in and leave by tx_out or tx_flush. request changes the
// settings that time later bytes, while bytes already queued keep the times they were given. The
// receive buffer is only as current as the last arrive or rx_advance, so that comes before
// packet_ready or in_packet.
std::string serial_number(int n)
{
    char s[16];
    snprintf(s, sizeof s, "VFTDI%03d", n);
    return s;
}

double decode_baud(int value, int index)
{
    // The codes are not in order of size, hence the table. Value 0x4138 with index 0 gives whole
    // 312 and code 1, so 24000000 / (312 * 8 + 4) = 9600.
    static const int eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7}; // codes 0-7: 0, 1/2, 1/4, 1/8, ...
    int whole = value & 0x3fff;
    int code = ((value >> 14) & 3) | ((index & 1) << 2);
    if (code == 0 && whole == 0)
        return 3000000;
    if (code == 0 && whole == 1)
        return 2000000;
    // Working in eighths turns the 3 MHz clock into 24 MHz. The cap matters for whole 0 with a
    // fraction, where code 1 alone would give 6 MBd.
    return std::min(3000000.0, 24000000.0 / (whole * 8 + eighths[code]));
}

double decode_frame_bits(int value)
{
    int bits = value & 0xff;
    int parity = (value >> 8) & 7;
    int stop = (value >> 11) & 3;
    // The leading 1 is the start bit, and any nonzero parity mode adds one bit. Value 8 (8N1)
    // gives 1 + 8 + 0 + 1 = 10; stop codes 2 and 3 both count as two bits.
    return 1 + bits + (parity ? 1 : 0) + (stop == 0 ? 1 : stop == 1 ? 1.5 : 2);
}

Chip power_up(double t)
{
    // The three clocks start at t rather than 0, so the first latency period runs from power-up
    // and is not long overdue.
    Chip c;
    c.line_last = c.last_packet = c.tx_last = t;
    return c;
}

double byte_time(const Chip &c)
{
    return c.frame_bits / c.rate;
}

void line_in(Chip &c, double t, const uint8_t *p, size_t n)
{
    double bt = byte_time(c);
    for (size_t i = 0; i < n; i++) {
        // An idle line starts the byte at t, a busy one right after the byte before. At 9600 baud
        // 8N1, three bytes sent together at 0 arrive at about 1.04, 2.08 and 3.13 ms.
        c.line_last = std::max(t, c.line_last) + bt;
        c.line.push_back({c.line_last, p[i]});
    }
}

double next_arrival(const Chip &c)
{
    return c.line.empty() ? kNever : c.line.front().at;
}

void arrive(Chip &c)
{
    // The line must not be empty here. Bytes in flight still take up room: with 200 in rx and 56
    // in flight the next byte is dropped.
    if ((int)c.rx.size() + c.rx_in_flight < kRxBuffer)
        c.rx.push_back(c.line.front().b);
    else
        c.dropped++;
    c.line.pop_front();
}

void rx_advance(Chip &c, double t)
{
    // An empty line yields kNever, which ends the loop before arrive could touch a missing front.
    while (next_arrival(c) <= t)
        arrive(c);
}

bool packet_ready(const Chip &c)
{
    return (int)c.rx.size() >= kPacketData;
}

double full_packet_at(const Chip &c)
{
    long need = kPacketData - (long)c.rx.size();
    if (need <= 0)
        return 0;
    // With 60 bytes waiting, need is 2 and the answer is the arrival time of the second byte on
    // the line.
    return need <= (long)c.line.size() ? c.line[need - 1].at : kNever;
}

double latency_due(const Chip &c)
{
    return c.last_packet + c.latency_ms / 1000.0;
}

int in_packet(Chip &c, uint8_t *buf, int room, double at)
{
    // A room of exactly kStatusLen gives a packet with no data; anything smaller makes n negative
    // and leaves buf, rx and the timer untouched.
    int n = std::min({kPacketData, (int)c.rx.size(), room - kStatusLen});
    if (n < 0)
        return -1;
    buf[0] = kModemStatus;
    buf[1] = kLineStatus;
    for (int i = 0; i < n; i++) {
        buf[kStatusLen + i] = c.rx.front();
        c.rx.pop_front();
    }
    // A packet with status alone restarts the latency timer too. The return value leaves out the
    // two status bytes, so the packet is n + kStatusLen long.
    c.last_packet = at;
    return n;
}

double tx_accept_time(const Chip &c, double t)
{
    if ((int)c.tx.size() < kTxBuffer)
        return t;
    // The queue may hold bytes with a future accept time, so the one to wait for is not always the
    // front. With 130 queued, the next byte waits for index 2 to finish.
    return std::max(t, c.tx[c.tx.size() - kTxBuffer].finish);
}

int tx_room(const Chip &c)
{
    // Negative when more than kTxBuffer bytes are queued, since tx_in checks no limit.
    return kTxBuffer - (int)c.tx.size();
}

void tx_in(Chip &c, double accept, uint8_t b)
{
    // Each byte starts no sooner than the one before it finishes, so finish times rise along the
    // queue; tx_out and tx_purge rely on that order.
    double f = std::max(accept, c.tx_last) + byte_time(c);
    c.tx.push_back({accept, f, b});
    c.tx_last = f;
}

void tx_out(Chip &c, double t, std::string &out)
{
    while (!c.tx.empty() && c.tx.front().finish <= t) {
        out += (char)c.tx.front().b;
        c.tx.pop_front();
    }
}

void tx_flush(Chip &c, double t, std::string &out)
{
    for (const TxByte &b : c.tx)
        if (b.accept <= t)
            out += (char)b.b;
    c.tx.clear();
    // Without this, the next byte would wait behind the time booked for bytes just discarded.
    c.tx_last = t;
}

// The bytes still in the chip at t are gone; those whose stop bit has left the line are the
// far end's already and wait for the transport's next tx_out.
static void tx_purge(Chip &c, double t)
{
    // Finish times rise towards the back, so the first byte found finished ends the search.
    while (!c.tx.empty() && c.tx.back().finish > t)
        c.tx.pop_back();
    c.tx_last = t;
}

Reply request(Chip &c, uint8_t req, uint16_t value, uint16_t index, double t)
{
    Reply r;
    // Bytes that came before a change of rate, format or timer came under the old one.
    rx_advance(c, t);
    switch (req) {
    case FTDI_SIO_RESET:
        // Bytes still on the line survive a purge and arrive later; only what has reached the
        // buffer is cleared.
        if (value == FTDI_SIO_RESET_SIO || value == FTDI_SIO_RESET_PURGE_RX)
            c.rx.clear();
        if (value == FTDI_SIO_RESET_SIO || value == FTDI_SIO_RESET_PURGE_TX)
            tx_purge(c, t);
        if (value == FTDI_SIO_RESET_SIO)
            c.last_packet = t;
        break;
    case FTDI_SIO_MODEM_CTRL:
        // A line whose mask bit is clear keeps its state: 0x0101 raises DTR, 0x0100 drops it, and
        // 0x0200 drops RTS without touching DTR.
        if (value & (FTDI_SIO_SET_DTR_MASK << 8))
            c.modem =
                (uint16_t)((c.modem & ~FTDI_SIO_SET_DTR_MASK) | (value & FTDI_SIO_SET_DTR_MASK));
        if (value & (FTDI_SIO_SET_RTS_MASK << 8))
            c.modem =
                (uint16_t)((c.modem & ~FTDI_SIO_SET_RTS_MASK) | (value & FTDI_SIO_SET_RTS_MASK));
        break;
    case FTDI_SIO_SET_FLOW_CTRL:
        c.flow = index;
        break;
    case FTDI_SIO_SET_BAUD_RATE:
        // Bytes already in line or tx keep the times worked out at the old rate.
        c.rate = decode_baud(value, index);
        break;
    case FTDI_SIO_SET_DATA:
        c.data = value;
        c.frame_bits = decode_frame_bits(value);
        break;
    case FTDI_SIO_GET_MODEM_STATUS:
        r.data[0] = kModemStatus, r.data[1] = kLineStatus, r.len = 2;
        break;
    case FTDI_SIO_SET_EVENT_CHAR:
        c.event_char = value;
        break;
    case FTDI_SIO_SET_ERROR_CHAR:
        c.error_char = value;
        break;
    case FTDI_SIO_SET_LATENCY_TIMER:
        // Only the low byte counts and 0 becomes 1, so the value stays within 1 to 255 and fits
        // the one-byte reply of FTDI_SIO_GET_LATENCY_TIMER.
        c.latency_ms = std::max(1, value & 0xff);
        break;
    case FTDI_SIO_GET_LATENCY_TIMER:
        r.data[0] = (uint8_t)c.latency_ms, r.len = 1;
        break;
    case FTDI_SIO_SET_BITMODE:
        c.bitmode = value;
        break;
    case FTDI_SIO_READ_PINS:
        r.data[0] = 0xff, r.len = 1;
        break;
    case FTDI_SIO_READ_EEPROM: // a blank EEPROM
        r.data[0] = r.data[1] = 0xff, r.len = 2;
        break;
    // Accepted without a stall but nothing is stored, so a later read still returns 0xff 0xff.
    case FTDI_SIO_WRITE_EEPROM:
    case FTDI_SIO_ERASE_EEPROM:
        break;
    default:
        r.stall = true; // the chip stalls what it does not know
        break;
    }
    return r;
}

std::string describe(const Chip &c, uint8_t req, uint16_t value, uint16_t index)
{
    char s[96];
    switch (req) {
    case FTDI_SIO_RESET:
        snprintf(s, sizeof s, "reset %s",
                 value == FTDI_SIO_RESET_SIO        ? "sio"
                 : value == FTDI_SIO_RESET_PURGE_RX ? "purge-rx"
                 : value == FTDI_SIO_RESET_PURGE_TX ? "purge-tx"
                                                    : "?");
        return s;
    case FTDI_SIO_MODEM_CTRL:
        // This prints the chip's state, not the request's value, so describe must follow request
        // to show the new lines. The RTS mask is bit 1, hence the shift to print 0 or 1.
        snprintf(s, sizeof s, "modem dtr=%d rts=%d", c.modem & FTDI_SIO_SET_DTR_MASK,
                 (c.modem & FTDI_SIO_SET_RTS_MASK) >> 1);
        return s;
    case FTDI_SIO_SET_FLOW_CTRL:
        snprintf(s, sizeof s, "flow 0x%04x", index);
        return s;
    case FTDI_SIO_SET_BAUD_RATE:
        snprintf(s, sizeof s, "baud %ld", lround(decode_baud(value, index)));
        return s;
    case FTDI_SIO_SET_DATA:
        snprintf(s, sizeof s, "data %d bits parity %d stop %d, %.1f bits a byte", value & 0xff,
                 (value >> 8) & 7, (value >> 11) & 3, decode_frame_bits(value));
        return s;
    case FTDI_SIO_GET_MODEM_STATUS:
        return "modem-status";
    case FTDI_SIO_SET_EVENT_CHAR:
        return "event-char";
    case FTDI_SIO_SET_ERROR_CHAR:
        return "error-char";
    case FTDI_SIO_SET_LATENCY_TIMER:
        // The same clamp as in request, so that the log shows the period in force.
        snprintf(s, sizeof s, "latency %d", std::max(1, value & 0xff));
        return s;
    case FTDI_SIO_GET_LATENCY_TIMER:
        return "get-latency";
    case FTDI_SIO_SET_BITMODE:
        snprintf(s, sizeof s, "bitmode 0x%04x", value);
        return s;
    case FTDI_SIO_READ_PINS:
        return "read-pins";
    case FTDI_SIO_READ_EEPROM:
        return "read-eeprom";
    case FTDI_SIO_WRITE_EEPROM:
        return "write-eeprom";
    case FTDI_SIO_ERASE_EEPROM:
        return "erase-eeprom";
    default:
        return "unknown";
    }
}

} // namespace ft232r
