// The virtual adapters' bus: one FT232R (tools/ft232r.h) per adapter with its place on the
// bus (bus number, address, port path, serial number), its line to the far-end socket and
// the thread that carries the line's bytes, the chip's clock that fills a pending IN
// transfer, and unplugging. Everything here runs under the library's one
// lock (vftdi::Lock); times are monotonic seconds (vftdi::now()). Results: 0 or a count on
// success, a negative errno on failure.
#pragma once

#include <signal.h>

#include <cstdint>
#include <deque>
#include <string>

#include "ft232r.h"

struct usb_device; // libusb 0.1's

namespace vftdi
{

using ft232r::kNever;

constexpr int kMaxDevs = 8; // adapters on the bus at most (VFTDI_DEVICES)

double now();

// Keeps our descriptors off 0-2, in case the program closed those and reopens them later:
// fd itself, or a copy above 2 (fd closed). -1 stays -1.
int high_fd(int fd);

// Appends one line "<ms> <who> <text>" to VFTDI_LOG (no-op when unset).
void log_line(const char *who, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_reopen(const char *path);

// The library's one lock, held with every signal blocked: a signal handler that calls back
// into the library can never find the lock held by its own thread.
class Lock
{
  public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

  private:
    sigset_t old_;
};

// A bulk IN transfer, queued or in progress: the chip fills the first one not done packet by
// packet, and the next one begins when it ends, as a host controller runs the URBs queued on
// an endpoint.
struct Xfer {
    uint8_t *buf;
    int size;
    int len = 0;
    double start; // when the chip may begin on it: its submission, or the end of the one before
    bool done = false;
    const void *owner;
};

struct Dev {
    int n = 0;                           // 1 to kMaxDevs, as in the log
    char who[8] = "";                    // "dev1"
    bool present = false;                // listed on the bus
    int bus = 1, address = 0;            // as /dev/bus/usb/BUS/ADDRESS names it
    std::string port;                    // its port path, as sysfs names it ("1-2")
    std::string serial;                  // its serial number string
    uint16_t product = ft232r::kProduct; // its USB product id
    bool unplugged = false;
    std::string path; // far end of the line
    int sock = -1;
    int wake = -1; // eventfd: the receive side changed
    int handles = 0;
    bool opened = false; // usb_open seen since plugged in
    double unplug_at = kNever;
    long unplug_after_bytes = -1;
    long unplug_after_ms = -1;
    long stall_after_bytes = -1;   // the board stops reading: no more is taken for the line
    long stall_for_ms = -1;        // for this long (-1: for good), from the first transfer
    double stall_from = kNever;    // that met it
    bool close_after_read = false; // the line closes once the far end has read all it was sent
    const char *unplug_why = "";
    long accepted = 0; // bytes taken for the line since plugged in

    ft232r::Chip chip;
    double sim = 0;         // the receive side is worked out up to this time
    std::deque<Xfer *> ins; // bulk IN transfers in the order of submission, done ones first
    bool last_full = false; // the last read transfer ended full: more is on its way
    double last_end = 0;    // when it ended

    std::string out; // on its way to the far end, waiting for room in the socket
    long lost = 0;   // far end not reading, not yet logged
};

extern Dev (&devs)[kMaxDevs];

// Plugs the adapter in afresh with the given far end; drops the old line.
void chip_plug(Dev &d, int n, bool present, const std::string &path);
// With no device open, plugs the adapters in afresh as the environment says (usb.cpp): what
// a bus scan does, and a look into sysfs before it.
void plug_if_idle();
// The index in devs of a device of the libusb 0.1 bus list (usb.cpp), or -1.
int adapter_of(const struct usb_device *u);
// Connects the line to its far end when it has none (usb_open).
void line_connect(Dev &d);
void line_close(Dev &d, const char *why);

// Works out the receive side up to t: bytes reach the FIFO at line rate (dropped when it is
// full), and the queued transfers take packets as the chip sends them.
void chip_advance(Dev &d, double t);
// Earliest time the transfer in progress can change, or kNever.
double chip_next_rx_event(const Dev &d);
// Queues a bulk IN transfer submitted at t (logging how long a stream went without one);
// chip_unqueue takes it off again, done or not.
void chip_queue(Dev &d, Xfer &x, double t);
void chip_unqueue(Dev &d, const Xfer &x);
bool chip_queued(const Dev &d, const Xfer &x);

// Puts size bytes on the transmit side from t0 on, each as soon as the buffer has room for
// it, until deadline: returns size, -ENODEV when the adapter is unplugged first or -ETIMEDOUT
// when the deadline comes first (a board that stopped reading holds the adapter), with the
// bytes that went in (*moved) and when the last went in or the transfer gave up (*end).
int chip_write(Dev &d, const uint8_t *bytes, int size, double t0, double deadline, int *moved,
               double *end);
// Takes back the bytes that had not gone in by t (a transfer cancelled while it waits): the
// count taken back.
int chip_unwrite(Dev &d, double t);
// Hands the bytes whose stop bit has left the line to the far end.
void chip_deliver(Dev &d, double t);
// Hands everything accepted by t to the far end now and forgets the rest (close, unplug).
void chip_flush(Dev &d, double t);
// Unplugs the adapter when its moment has come; true when it is gone.
bool chip_gone(Dev &d, double t);
void chip_unplug(Dev &d, double at);

// Starts the line thread once; wakes it when the transmit queue or a socket changed.
void worker_kick();
// The fault list fails every bulk read (in) or every bulk write (usb.cpp).
bool bulk_fault(bool in);
// Set by the libusb 1.0 calls: the line thread runs their asynchronous transfers on to t and
// learns the next time one of them is due (kNever for none).
extern double (*async_step)(double t);
// Sleeps without the lock until t or until the receive side changes; signals are delivered.
void host_wait(Dev &d, double t);
void wake_host(Dev &d);

} // namespace vftdi
