// The FT232R as the test beds model it, in one place: its USB identity, its vendor requests
// (named as the Linux kernel's ftdi_sio driver names them), its settings, the receive buffer
// that the serial line fills and IN packets empty under the latency timer, and the transmit
// buffer that the line empties at its rate. Both transports build on it: the virtual adapter
// under a preloaded libusb (tools/vftdi) and the USB gadget on FunctionFS in the guest
// (tools/ft232r-gadget); each keeps only how its bytes and requests travel.
// Times are monotonic seconds; nothing here blocks, sleeps or locks (a transport that has
// threads holds its own lock). Results: counts, or -1 where a function says so.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace ft232r
{

// ---- the USB device ----
constexpr uint16_t kVendor = 0x0403, kProduct = 0x6001;
constexpr uint16_t kBcdDevice = 0x0600; // the FT232R's release number
constexpr uint16_t kBcdUsb = 0x0200;
constexpr uint8_t kEp0Packet = 8;
constexpr uint8_t kEpIn = 0x81, kEpOut = 0x02; // the one interface's two bulk endpoints
constexpr int kPacket = 64;                    // bulk packet size at full speed
constexpr uint8_t kVendorClass = 0xff;         // interface class, subclass and protocol
constexpr uint8_t kConfigAttributes = 0xa0;    // bus powered, remote wake-up
constexpr int kMaxPowerMa = 90;
inline constexpr char kManufacturer[] = "FTDI";
inline constexpr char kProductName[] = "FT232R USB UART";
// The serial number of adapter n (1 or 2): "VFTDI001".
std::string serial_number(int n);

// ---- the chip ----
constexpr int kRxBuffer = 256;
constexpr int kTxBuffer = 128;
// Every IN packet begins with the modem status (no CTS, DSR, RI or DCD; the low nibble is
// always 1) and the line status (transmitter holding register and transmitter empty).
constexpr int kStatusLen = 2;
constexpr uint8_t kModemStatus = 0x01, kLineStatus = 0x60;
constexpr int kPacketData = kPacket - kStatusLen;
constexpr int kDefaultLatencyMs = 16;
constexpr double kNever = 1e300;

// Vendor requests (bRequest of a control transfer to the device).
constexpr uint8_t FTDI_SIO_RESET = 0x00;
constexpr uint8_t FTDI_SIO_MODEM_CTRL = 0x01;
constexpr uint8_t FTDI_SIO_SET_FLOW_CTRL = 0x02;
constexpr uint8_t FTDI_SIO_SET_BAUD_RATE = 0x03;
constexpr uint8_t FTDI_SIO_SET_DATA = 0x04;
constexpr uint8_t FTDI_SIO_GET_MODEM_STATUS = 0x05;
constexpr uint8_t FTDI_SIO_SET_EVENT_CHAR = 0x06;
constexpr uint8_t FTDI_SIO_SET_ERROR_CHAR = 0x07;
constexpr uint8_t FTDI_SIO_SET_LATENCY_TIMER = 0x09;
constexpr uint8_t FTDI_SIO_GET_LATENCY_TIMER = 0x0a;
constexpr uint8_t FTDI_SIO_SET_BITMODE = 0x0b;
constexpr uint8_t FTDI_SIO_READ_PINS = 0x0c;
constexpr uint8_t FTDI_SIO_READ_EEPROM = 0x90;
constexpr uint8_t FTDI_SIO_WRITE_EEPROM = 0x91;
constexpr uint8_t FTDI_SIO_ERASE_EEPROM = 0x92;
// wValue of FTDI_SIO_RESET.
constexpr uint16_t FTDI_SIO_RESET_SIO = 0, FTDI_SIO_RESET_PURGE_RX = 1, FTDI_SIO_RESET_PURGE_TX = 2;
// wValue of FTDI_SIO_MODEM_CTRL: the high byte says which lines the low byte sets.
constexpr uint16_t FTDI_SIO_SET_DTR_MASK = 0x1, FTDI_SIO_SET_RTS_MASK = 0x2;

// FTDI_SIO_SET_BAUD_RATE: a 14-bit divisor of 3 MHz with a fraction in eighths (the 3-bit
// code split over value and index); divisors 0 and 1 are the 3 and 2 MBd special cases.
double decode_baud(int value, int index);
// FTDI_SIO_SET_DATA: the bits of one frame on the line (start, data, parity, stop).
double decode_frame_bits(int value);

struct LineByte {
    double at; // when its stop bit reaches the chip
    uint8_t b;
};

struct TxByte {
    double accept; // when it entered the transmit buffer
    double finish; // when its stop bit leaves the line
    uint8_t b;
};

struct Chip {
    double rate = 9600;
    double frame_bits = 10;
    int latency_ms = kDefaultLatencyMs;
    uint16_t modem = 0, flow = 0, data = 8, event_char = 0, error_char = 0, bitmode = 0;

    std::deque<LineByte> line; // sent by the far end, not yet at the chip
    double line_last = 0;
    std::deque<uint8_t> rx; // the receive buffer
    // Data bytes in IN packets that the host may not have read yet: a transport whose packets
    // leave before the host reads them counts them here, and they keep their room.
    int rx_in_flight = 0;
    long dropped = 0;       // bytes that found the receive buffer full, until a transport logs them
    double last_packet = 0; // the latency timer restarts with every IN packet

    std::deque<TxByte> tx; // accepted from the host, not yet handed to the far end
    double tx_last = 0;
};

// The chip as it powers up at t.
Chip power_up(double t);
// Seconds one frame takes on the line.
double byte_time(const Chip &c);

// ---- receive: the far end -> the line -> the receive buffer -> IN packets ----
// Bytes the far end sent at t: each reaches the chip a frame time after the one before it.
void line_in(Chip &c, double t, const uint8_t *p, size_t n);
// When the next byte on the line reaches the chip; kNever when none is on its way.
double next_arrival(const Chip &c);
// That byte enters the receive buffer, or is dropped when the buffer is full.
void arrive(Chip &c);
// Every byte that reached the chip by t enters the receive buffer (or is dropped).
void rx_advance(Chip &c, double t);
// A full packet's data is waiting.
bool packet_ready(const Chip &c);
// When the byte that makes a full packet's data reaches the receive buffer (0 when it is
// there already); kNever when the line does not bring enough.
double full_packet_at(const Chip &c);
// When the latency timer sends what the buffer holds, however little.
double latency_due(const Chip &c);
// The IN packet sent at `at`, into buf of room bytes: the status bytes, then as much data as
// the buffer holds, up to a packet. Returns its data bytes, -1 when room cannot take the status.
int in_packet(Chip &c, uint8_t *buf, int room, double at);

// ---- transmit: the host -> the transmit buffer -> the line -> the far end ----
// When the host's next byte can enter the transmit buffer, t at the earliest: once the byte
// kTxBuffer places ahead of it has left the line.
double tx_accept_time(const Chip &c, double t);
// Room in the transmit buffer, for bytes whose stop bit has not left the line by the last
// tx_out.
int tx_room(const Chip &c);
// The host's byte b entered the transmit buffer at accept.
void tx_in(Chip &c, double accept, uint8_t b);
// Appends to out the bytes whose stop bit has left the line by t.
void tx_out(Chip &c, double t, std::string &out);
// Appends to out every byte accepted by t and forgets the rest: the line closes, or the
// adapter goes.
void tx_flush(Chip &c, double t, std::string &out);

// ---- vendor requests ----
// The chip's answer to a vendor request: the data of an IN request, or a stall.
struct Reply {
    bool stall = false;
    uint8_t data[2] = {0, 0};
    int len = 0;
};
// Carries out the request at t (the line worked out up to t first).
Reply request(Chip &c, uint8_t req, uint16_t value, uint16_t index, double t);
// The request as the logs show it ("reset sio", "baud 9600", "modem dtr=1 rts=0"), with
// c's state for what it sets.
std::string describe(const Chip &c, uint8_t req, uint16_t value, uint16_t index);

} // namespace ft232r
