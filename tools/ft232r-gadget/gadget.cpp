// ft232r-gadget: an FT232R (tools/ft232r.h) in the userspace of a Linux guest, on FunctionFS
// with asynchronous I/O, so that the guest's own USB host side (usbcore, usbfs, ftdi_sio,
// libusb, libftdi) sees the chip. Its serial line ends in a virtio-serial port that the host
// carries to the same far end as the virtual adapter's (a socket the board listens on).
// README.md beside this file has the options, the transport and the frames on the port.
#include <errno.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ft232r.h"
#include "port_frame.h"

namespace
{

using ft232r::kNever;
using ft232r::kPacket;
constexpr size_t kLineBacklog = 65536; // bytes from the far end waiting on the line

struct Options {
    std::string ffs = "/dev/ffs", udc_file, udc = "dummy_udc.0", line;
    std::string serial = ft232r::serial_number(1);
    int gen = 0;
    long unplug_bytes = -1, unplug_ms = -1;
    bool verbose = false;
} opt;

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double t0 = now();

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    if (!opt.verbose)
        return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "gadget %.3f ", now() - t0);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "ft232r-gadget: %s: %s\n", what, strerror(errno));
    exit(1);
}

// ---- the descriptors: one interface, bulk IN 0x81 and OUT 0x02 of 64 bytes (full speed) ----
struct __attribute__((packed)) Descriptors {
    usb_functionfs_descs_head_v2 head;
    uint32_t fs_count;
    usb_interface_descriptor intf;
    usb_endpoint_descriptor_no_audio in, out;
};

struct __attribute__((packed)) Strings {
    usb_functionfs_strings_head head;
    uint16_t lang;
    char product[sizeof ft232r::kProductName];
};

void write_descriptors(int ep0)
{
    Descriptors d{};
    d.head.magic = FUNCTIONFS_DESCRIPTORS_MAGIC_V2;
    d.head.length = sizeof d;
    // Without ALL_CTRL_RECIP the vendor requests sent to the device never reach us.
    d.head.flags = FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_ALL_CTRL_RECIP;
    d.fs_count = 3;
    const uint8_t vc = ft232r::kVendorClass;
    d.intf = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, vc, vc, vc, 1};
    // FunctionFS numbers the endpoints; autoconfig gives them the chip's addresses.
    d.in = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT, USB_DIR_IN | (ft232r::kEpIn & 0x0f),
            USB_ENDPOINT_XFER_BULK, kPacket,         0};
    d.out = {USB_DT_ENDPOINT_SIZE,   USB_DT_ENDPOINT, USB_DIR_OUT | ft232r::kEpOut,
             USB_ENDPOINT_XFER_BULK, kPacket,         0};
    if (write(ep0, &d, sizeof d) != (ssize_t)sizeof d)
        die("descriptors");
    Strings s{};
    s.head.magic = FUNCTIONFS_STRINGS_MAGIC;
    s.head.length = sizeof s;
    s.head.str_count = 1;
    s.head.lang_count = 1;
    s.lang = 0x0409;
    memcpy(s.product, ft232r::kProductName, sizeof s.product);
    if (write(ep0, &s, sizeof s) != (ssize_t)sizeof s)
        die("strings");
}

// ---- asynchronous I/O on the endpoint files, raw system calls, completions on an eventfd ----
aio_context_t aio_ctx;
int aio_efd = -1;

struct Req {
    iocb cb{};
    uint8_t buf[kPacket];
    bool busy = false;   // the kernel holds the request
    bool unread = false; // an IN packet the host may not have read yet
    bool behind = false; // queued behind another IN request: its completion is a host read
    bool cancelled = false;
    int data = 0; // data bytes of an IN packet
};
Req in_req[2], out_req[2];
Req *const reqs[4] = {&in_req[0], &in_req[1], &out_req[0], &out_req[1]};

bool submit(Req &r, int fd, int op, int len)
{
    r.cb = {};
    r.cb.aio_fildes = (uint32_t)fd;
    r.cb.aio_lio_opcode = (uint16_t)op;
    r.cb.aio_buf = (uint64_t)(uintptr_t)r.buf;
    r.cb.aio_nbytes = (uint64_t)len;
    // An index into reqs, checked when the completion comes back, not a pointer taken on trust.
    r.cb.aio_data = (uint64_t)(std::find(reqs, reqs + 4, &r) - reqs);
    r.cb.aio_flags = IOCB_FLAG_RESFD;
    r.cb.aio_resfd = (uint32_t)aio_efd;
    iocb *p = &r.cb;
    if (syscall(SYS_io_submit, aio_ctx, 1, &p) != 1) {
        say("io_submit: %s", strerror(errno));
        return false;
    }
    r.busy = true;
    return true;
}

// ---- the chip, and the gadget around it ----
ft232r::Chip chip;
struct Gadget {
    bool enabled = false, unplugged = false;
    double reset_at = -1; // the first SIO reset: libftdi's open
    long accepted = 0;    // bytes taken from the host
    bool far_gone = false;
} gadget;

int ep0 = -1, ep_in = -1, ep_out = -1, port = -1;

// ---- frames on the virtio port (port_frame.h) ----
std::string port_out;

void frame(char type, const uint8_t *p, size_t n)
{
    if (port >= 0)
        port_frame::put(port_out, type, opt.gen, p, n);
}

void port_flush(bool all)
{
    while (!port_out.empty()) {
        ssize_t r = write(port, port_out.data(), port_out.size());
        if (r > 0) {
            port_out.erase(0, (size_t)r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN && all) {
            pollfd p{port, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (r < 0 && errno != EAGAIN)
            port_out.clear(); // the host side is gone
        return;
    }
}

// What has left the line by t reaches the far end; with everything, all the chip took.
void deliver(double t, bool everything)
{
    std::string b;
    if (everything)
        ft232r::tx_flush(chip, t, b);
    else
        ft232r::tx_out(chip, t, b);
    if (!gadget.far_gone)
        frame(port_frame::kData, (const uint8_t *)b.data(), b.size());
}

std::string port_in;

void take_port(double t)
{
    uint8_t buf[8192];
    ssize_t n = read(port, buf, sizeof buf);
    if (n <= 0)
        return;
    port_in.append((const char *)buf, (size_t)n);
    for (port_frame::Frame f; port_frame::take(port_in, &f);) {
        if (f.gen != opt.gen)
            continue;
        if (f.type == port_frame::kClose) {
            gadget.far_gone = true;
            say("far end closed");
        } else if (f.type == port_frame::kData && !gadget.unplugged) {
            ft232r::line_in(chip, t, (const uint8_t *)f.payload.data(), f.payload.size());
        }
    }
}

// ---- unplug: unbinding from the UDC takes the device off the guest's bus ----
void unplug(const char *why)
{
    if (gadget.unplugged)
        return;
    deliver(now(), true); // what the adapter took reaches the far end, then the line dies
    frame(port_frame::kClose, nullptr, 0);
    port_flush(true);
    gadget.unplugged = true;
    gadget.enabled = false;
    int fd = open(opt.udc_file.c_str(), O_WRONLY);
    if (fd < 0 || write(fd, "\n", 1) != 1)
        say("unbind: %s", strerror(errno));
    if (fd >= 0)
        close(fd);
    say("unplugged (%s) after %ld bytes", why, gadget.accepted);
}

void put(const std::string &path, const std::string &value)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0 || write(fd, value.data(), value.size()) != (ssize_t)value.size())
        die(path.c_str());
    close(fd);
}

// The device's identity, from the chip's own figures, into the configfs gadget whose UDC
// file we bind: ids, strings and power, written while the gadget is unbound.
void write_identity()
{
    std::string g = opt.udc_file.substr(0, opt.udc_file.rfind('/'));
    auto hex4 = [](unsigned v) {
        char h[8];
        snprintf(h, sizeof h, "0x%04x", v);
        return std::string(h);
    };
    put(g + "/idVendor", hex4(ft232r::kVendor));
    put(g + "/idProduct", hex4(ft232r::kProduct));
    put(g + "/bcdDevice", hex4(ft232r::kBcdDevice));
    put(g + "/bcdUSB", hex4(ft232r::kBcdUsb));
    put(g + "/strings/0x409/manufacturer", ft232r::kManufacturer);
    put(g + "/strings/0x409/product", ft232r::kProductName);
    put(g + "/strings/0x409/serialnumber", opt.serial);
    std::error_code e;
    for (const auto &c : std::filesystem::directory_iterator(g + "/configs", e)) {
        put(c.path().string() + "/MaxPower", std::to_string(ft232r::kMaxPowerMa));
        put(c.path().string() + "/bmAttributes", hex4(ft232r::kConfigAttributes));
    }
    if (e) {
        errno = e.value();
        die("configs");
    }
}

void bind_udc()
{
    int fd = open(opt.udc_file.c_str(), O_WRONLY);
    if (fd < 0)
        die("UDC file");
    if (write(fd, opt.udc.data(), opt.udc.size()) != (ssize_t)opt.udc.size())
        die("bind");
    close(fd);
}

// ---- the receive side: line -> receive buffer -> IN packets ----
void advance_rx(double t)
{
    ft232r::rx_advance(chip, t);
    if (chip.dropped) {
        fprintf(stderr, "ft232r-gadget %.3f: rx: %ld bytes dropped (receive FIFO full)\n",
                now() - t0, chip.dropped);
        chip.dropped = 0;
    }
}

bool in_free(const Req &r)
{
    return !r.busy && !r.unread;
}

int in_busy()
{
    return (int)!in_free(in_req[0]) + (int)!in_free(in_req[1]);
}

// dummy_hcd hands the first IN request queued on an empty endpoint to an internal FIFO and
// completes it at once: only a request queued behind it completes when the host reads. So at
// most two packets are out, and the completion of the second says both were read.
void fill_in(double t)
{
    if (!gadget.enabled)
        return;
    // A status-only packet still waiting behind the first is taken back once data has come:
    // the chip would have sent the data in it.
    for (Req &q : in_req)
        if (q.busy && q.behind && q.data == 0 && !q.cancelled && !chip.rx.empty()) {
            io_event ev;
            q.cancelled = true;
            if (syscall(SYS_io_cancel, aio_ctx, &q.cb, &ev) == 0) {
                q.busy = q.unread = q.cancelled = false;
            }
        }
    if (in_busy() == 2)
        return;
    if (!ft232r::packet_ready(chip) && t < ft232r::latency_due(chip))
        return;
    Req &r = in_free(in_req[0]) ? in_req[0] : in_req[1];
    Req &other = &r == &in_req[0] ? in_req[1] : in_req[0];
    int n = ft232r::in_packet(chip, r.buf, kPacket, t);
    r.data = n;
    r.behind = !in_free(other);
    r.cancelled = false;
    chip.rx_in_flight += n;
    say("in: %d data bytes%s, fifo %zu", n, r.behind ? " behind" : "", chip.rx.size());
    if (submit(r, ep_in, IOCB_CMD_PWRITE, n + ft232r::kStatusLen))
        r.unread = true;
    else
        chip.rx_in_flight -= n;
}

// OUT requests are queued only while the transmit buffer has room for what they may bring.
void fill_out()
{
    if (!gadget.enabled)
        return;
    for (Req &r : out_req) {
        int queued = (int)out_req[0].busy + (int)out_req[1].busy;
        if (!r.busy && ft232r::tx_room(chip) >= kPacket * (queued + 1))
            submit(r, ep_out, IOCB_CMD_PREAD, kPacket);
    }
}

void completed(Req &r, long res, double t)
{
    r.busy = false;
    if (&r == &in_req[0] || &r == &in_req[1]) {
        if (r.cancelled) {
            r.cancelled = false;
            if (res < 0) {
                r.unread = false;
                return;
            }
        }
        say("in done %ld%s", res, r.behind ? " (a host read)" : "");
        if (res < 0 || r.behind) {
            // A host read (or the endpoint went away): every packet out so far was taken.
            for (Req &q : in_req)
                q.unread = false;
            chip.rx_in_flight = 0;
            if (res >= 0)
                chip.last_packet = t;
        }
        return;
    }
    if (res <= 0)
        return;
    long n = res;
    if (opt.unplug_bytes >= 0 && gadget.accepted + n >= opt.unplug_bytes)
        n = opt.unplug_bytes - gadget.accepted;
    for (long i = 0; i < n; i++)
        ft232r::tx_in(chip, t, r.buf[i]);
    gadget.accepted += n;
    if (opt.unplug_bytes >= 0 && gadget.accepted >= opt.unplug_bytes)
        unplug("after bytes");
}

void reap(double t)
{
    uint64_t v;
    ssize_t k = read(aio_efd, &v, sizeof v);
    (void)k;
    io_event ev[8];
    timespec zero{0, 0};
    long n;
    while ((n = syscall(SYS_io_getevents, aio_ctx, 1, 8, ev, &zero)) > 0)
        for (long i = 0; i < n; i++)
            if (ev[i].data < 4)
                completed(*reqs[ev[i].data], (long)ev[i].res, t);
}

// ---- control requests ----
void reply(const usb_ctrlrequest &c, const void *p, int n)
{
    if (c.bRequestType & USB_DIR_IN) {
        if (write(ep0, p, (size_t)std::min<int>(n, c.wLength)) < 0)
            say("ep0 write: %s", strerror(errno));
    } else {
        uint8_t buf[512];
        if (read(ep0, buf, std::min<size_t>(c.wLength, sizeof buf)) < 0)
            say("ep0 read: %s", strerror(errno));
    }
}

void stall(const usb_ctrlrequest &c)
{
    // An I/O in the wrong direction stalls the request.
    ssize_t r = (c.bRequestType & USB_DIR_IN) ? read(ep0, nullptr, 0) : write(ep0, nullptr, 0);
    (void)r;
}

void setup(const usb_ctrlrequest &c, double t)
{
    say("control 0x%02x 0x%02x 0x%04x 0x%04x %d", c.bRequestType, c.bRequest, c.wValue, c.wIndex,
        c.wLength);
    if ((c.bRequestType & USB_TYPE_MASK) != USB_TYPE_VENDOR) {
        stall(c);
        return;
    }
    bool sio_reset = c.bRequest == ft232r::FTDI_SIO_RESET && c.wValue == ft232r::FTDI_SIO_RESET_SIO;
    if (sio_reset && gadget.reset_at < 0)
        gadget.reset_at = t;
    deliver(t, false);
    ft232r::Reply r = ft232r::request(chip, c.bRequest, c.wValue, c.wIndex, t);
    say("%s%s", ft232r::describe(chip, c.bRequest, c.wValue, c.wIndex).c_str(),
        r.stall ? ": stalled" : "");
    if (sio_reset && opt.unplug_ms == 0) { // gone at the open's reset request
        stall(c);
        unplug("timer");
        return;
    }
    if (r.stall)
        stall(c);
    else
        reply(c, r.data, r.len);
}

void ep0_events(double t)
{
    usb_functionfs_event ev[4];
    ssize_t n = read(ep0, ev, sizeof ev);
    if (n <= 0)
        return;
    for (size_t i = 0; i < (size_t)n / sizeof ev[0]; i++) {
        switch (ev[i].type) {
        case FUNCTIONFS_ENABLE:
            say("enable");
            if (!gadget.unplugged) {
                gadget.enabled = true;
                chip.last_packet = t;
                printf("ready\n");
                fflush(stdout);
            }
            break;
        case FUNCTIONFS_DISABLE:
        case FUNCTIONFS_UNBIND:
            say(ev[i].type == FUNCTIONFS_DISABLE ? "disable" : "unbind");
            gadget.enabled = false;
            break;
        case FUNCTIONFS_SETUP:
            setup(ev[i].u.setup, t);
            break;
        default:
            break;
        }
    }
}

void usage()
{
    fprintf(stderr,
            "usage: ft232r-gadget --udc-file PATH --line PORT [--ffs DIR] [--udc NAME]\n"
            "         [--gen N] [--serial S] [--unplug-bytes N] [--unplug-ms T] [--verbose]\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--ffs")
            opt.ffs = val();
        else if (a == "--udc-file")
            opt.udc_file = val();
        else if (a == "--udc")
            opt.udc = val();
        else if (a == "--line")
            opt.line = val();
        else if (a == "--gen")
            opt.gen = atoi(val().c_str());
        else if (a == "--serial")
            opt.serial = val();
        else if (a == "--unplug-bytes")
            opt.unplug_bytes = atol(val().c_str());
        else if (a == "--unplug-ms")
            opt.unplug_ms = atol(val().c_str());
        else if (a == "--verbose")
            opt.verbose = true;
        else
            usage();
    }
    if (opt.udc_file.empty())
        usage();

    sigset_t ss;
    sigemptyset(&ss);
    sigaddset(&ss, SIGTERM);
    sigaddset(&ss, SIGINT);
    sigprocmask(SIG_BLOCK, &ss, nullptr);
    int sfd = signalfd(-1, &ss, SFD_CLOEXEC);

    if (!opt.line.empty()) {
        port = open(opt.line.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (port < 0)
            die(opt.line.c_str());
    }
    frame(port_frame::kOpen, nullptr, 0);
    port_flush(true);

    ep0 = open((opt.ffs + "/ep0").c_str(), O_RDWR);
    if (ep0 < 0)
        die("ep0");
    write_descriptors(ep0);
    // Non-blocking: a blocking submission right after an unbind waited for ever.
    ep_in = open((opt.ffs + "/ep1").c_str(), O_RDWR | O_NONBLOCK);
    ep_out = open((opt.ffs + "/ep2").c_str(), O_RDWR | O_NONBLOCK);
    if (ep_in < 0 || ep_out < 0)
        die("endpoint files");
    if (syscall(SYS_io_setup, 16, &aio_ctx) != 0)
        die("io_setup");
    aio_efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    fcntl(ep0, F_SETFL, fcntl(ep0, F_GETFL) | O_NONBLOCK);
    chip = ft232r::power_up(now());
    write_identity();
    bind_udc();

    for (;;) {
        double t = now();
        if (opt.unplug_ms > 0 && gadget.reset_at >= 0 &&
            t >= gadget.reset_at + opt.unplug_ms / 1000.0)
            unplug("timer");
        advance_rx(t);
        deliver(t, false);
        fill_in(t);
        fill_out();
        port_flush(false);

        double next = kNever;
        next = std::min(next, ft232r::next_arrival(chip));
        if (!chip.tx.empty())
            next = std::min(next, chip.tx.front().finish);
        if (gadget.enabled && in_busy() < 2)
            next = std::min(next, ft232r::latency_due(chip));
        if (opt.unplug_ms > 0 && gadget.reset_at >= 0 && !gadget.unplugged)
            next = std::min(next, gadget.reset_at + opt.unplug_ms / 1000.0);
        int ms = -1;
        if (next < kNever)
            ms = (int)std::ceil(std::max(0.0, next - now()) * 1000);
        pollfd p[4] = {{ep0, POLLIN, 0}, {aio_efd, POLLIN, 0}, {sfd, POLLIN, 0}, {port, 0, 0}};
        if (port >= 0)
            p[3].events = (short)((chip.line.size() < kLineBacklog ? POLLIN : 0) |
                                  (port_out.empty() ? 0 : POLLOUT));
        if (poll(p, port >= 0 ? 4 : 3, ms) < 0 && errno != EINTR)
            die("poll");
        t = now();
        if (p[2].revents) {
            // End of the case: the chip's transmit FIFO reaches the far end, then the line closes.
            deliver(t, true);
            frame(port_frame::kClose, nullptr, 0);
            port_flush(true);
            if (!gadget.unplugged) {
                int fd = open(opt.udc_file.c_str(), O_WRONLY);
                if (fd >= 0) {
                    ssize_t r = write(fd, "\n", 1);
                    (void)r;
                    close(fd);
                }
            }
            return 0;
        }
        if (p[0].revents)
            ep0_events(t);
        if (p[1].revents)
            reap(t);
        if (port >= 0 && (p[3].revents & POLLIN))
            take_port(t);
    }
}
