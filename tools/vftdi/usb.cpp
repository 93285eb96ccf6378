// The libusb 0.1 calls that libftdi 0.20 makes, answered by virtual FT232R adapters.
// Results and error texts follow libusb 0.1 on Linux: a count or 0 on success, a negative
// errno on failure, with the text for usb_strerror() set as that library sets it.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus.h"

// Answers the program's USB calls from static tables and a chip model instead of real hardware. A
// bus scan with no handle open reads the environment, plugs the adapters in afresh and rebuilds
// their descriptors; usb_find_devices() then links the present ones into the bus lists, and
// usb_open() turns a list entry into a handle. Control and bulk calls reach the adapter's chip
// through that handle. The tables, the fault bits and the error text are shared, so the calls that
// change them hold Lock. Bulk calls work out chip state under the lock, sleep without it, and look
// at everything again on waking.
#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace vftdi;

// usb_close() marks the handle and does not free it, so a second close, or a write still waiting
// in another thread, can read closed and return -EBADF.
struct usb_dev_handle {
    int fd; // first, as in libusb 0.1: libftdi's close path reads it directly
    Dev *dev;
    bool closed;
    bool claimed;
    // Stays set after a release, so usb_close() still flushes and closes the line of a program
    // that released the interface first.
    bool ever_claimed;
    // Grows only when a request was not refused, which is what lets "baud-later" pass the first
    // one and refuse those after it.
    int bauds; // baud requests seen on this handle
};

namespace
{

// One bit each, so a single VFTDI_FAULT list can switch on several failures together.
enum Fault : unsigned {
    F_CLAIM = 1u << 0,
    F_OPEN = 1u << 1,
    F_RESET = 1u << 2,
    F_BAUD = 1u << 3,
    F_BAUD_LATER = 1u << 4,
    F_BUSSES = 1u << 5,
    F_DEVICES = 1u << 6,
    F_PERM = 1u << 7,
    F_CLOSE = 1u << 8,
    F_WRITE = 1u << 9,
    F_READ = 1u << 10,
    F_STRINGS = 1u << 11,
};

// The spellings VFTDI_FAULT accepts. A fault without a row here cannot be switched on, because
// parse_faults() looks names up in this table.
const struct {
    const char *name;
    unsigned bit;
} fault_names[] = {
    {"claim", F_CLAIM},
    {"open", F_OPEN},
    {"reset", F_RESET},
    {"baud", F_BAUD},
    {"baud-later", F_BAUD_LATER},
    {"busses", F_BUSSES},
    {"devices", F_DEVICES},
    {"perm", F_PERM},
    {"close", F_CLOSE},
    {"write", F_WRITE},
    {"read", F_READ},
    {"strings", F_STRINGS},
};

// Written by replug() alone, which runs only with no handle open, so the set of faults does not
// change under an open handle.
unsigned faults;
int ndevices;
int nbuses;
bool bus_listed;
// Bit i stands for devs[i] as the last successful usb_find_devices() left it; the next call
// compares against it to count changes.
unsigned devices_listed;
// Keeps the text of the latest failure; a call that succeeds does not clear it.
char err_text[512];

// A bus per bus number among the adapters' ports, in the order the adapters name them.
usb_bus buses[kMaxDevs];
// Index i means the same adapter in devs, udev and the descriptor arrays below. The entries point
// at one another and adapter_of() goes by their addresses, so they must stay in place.
struct usb_device udev[kMaxDevs];
usb_config_descriptor config[kMaxDevs];
usb_interface iface[kMaxDevs];
usb_interface_descriptor altsetting[kMaxDevs];
usb_endpoint_descriptor endpoints[kMaxDevs][2];

// Allocated with new, so no destructor runs on the list at program exit and an open made that late
// still finds it.
std::vector<usb_dev_handle *> *handles = new std::vector<usb_dev_handle *>;

int fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Sets the usb_strerror() text and errno as libusb 0.1 does, and hands the code back.
int fail(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err_text, sizeof err_text, fmt, ap);
    va_end(ap);
    // Set after the formatting, which could otherwise leave its own errno behind. Codes come in
    // negative: fail(-EPIPE, ...) sets errno to EPIPE and returns -EPIPE.
    errno = -code;
    return code;
}

// Returns the entry for a bus number, adding it on first sight. Adapters on the same bus thus
// share one entry, and usb_find_devices() can match them by pointer.
usb_bus *bus_of(int number)
{
    for (int b = 0; b < nbuses; b++)
        if ((int)buses[b].location == number)
            return &buses[b];
    // The array cannot overflow from replug(): it sets nbuses to 0 and then asks for one bus per
    // adapter slot, so at most kMaxDevs entries are made.
    usb_bus &b = buses[nbuses++];
    b = usb_bus();
    snprintf(b.dirname, sizeof b.dirname, "%03d", number);
    b.location = (uint32_t)number;
    return &b;
}

// Copies bus, address and product out of devs[i], so those must be final before the call. The rest
// links the static arrays into the tree a program walks: device, configuration, interface,
// alternate setting, endpoints.
void build_descriptors(int i)
{
    struct usb_device &u = udev[i];
    // Clearing also drops the old list links; usb_find_devices() sets them again.
    u = {};
    snprintf(u.filename, sizeof u.filename, "%03d", devs[i].address);
    u.bus = bus_of(devs[i].bus);
    u.devnum = (uint8_t)devs[i].address;
    usb_device_descriptor &dd = u.descriptor;
    dd.bLength = USB_DT_DEVICE_SIZE;
    dd.bDescriptorType = USB_DT_DEVICE;
    dd.bcdUSB = ft232r::kBcdUsb;
    dd.bMaxPacketSize0 = ft232r::kEp0Packet;
    dd.idVendor = ft232r::kVendor;
    dd.idProduct = devs[i].product;
    dd.bcdDevice = ft232r::kBcdDevice;
    // These three indexes are the ones usb_get_string_simple() answers, so a change here needs the
    // same change there.
    dd.iManufacturer = 1;
    dd.iProduct = 2;
    dd.iSerialNumber = 3;
    dd.bNumConfigurations = 1;

    for (int e = 0; e < 2; e++) {
        usb_endpoint_descriptor &ep = endpoints[i][e];
        ep = usb_endpoint_descriptor();
        ep.bLength = USB_DT_ENDPOINT_SIZE;
        ep.bDescriptorType = USB_DT_ENDPOINT;
        ep.bEndpointAddress = e == 0 ? ft232r::kEpIn : ft232r::kEpOut;
        ep.bmAttributes = USB_ENDPOINT_TYPE_BULK;
        ep.wMaxPacketSize = ft232r::kPacket;
    }
    usb_interface_descriptor &id = altsetting[i];
    id = usb_interface_descriptor();
    id.bLength = USB_DT_INTERFACE_SIZE;
    id.bDescriptorType = USB_DT_INTERFACE;
    id.bNumEndpoints = 2;
    id.bInterfaceClass = id.bInterfaceSubClass = id.bInterfaceProtocol = ft232r::kVendorClass;
    id.iInterface = 2;
    id.endpoint = endpoints[i];
    iface[i].altsetting = &altsetting[i];
    iface[i].num_altsetting = 1;
    usb_config_descriptor &c = config[i];
    c = usb_config_descriptor();
    c.bLength = USB_DT_CONFIG_SIZE;
    c.bDescriptorType = USB_DT_CONFIG;
    // The total covers the whole set that follows the configuration: 9 + 9 + 2 * 7 = 32 bytes.
    c.wTotalLength = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + 2 * USB_DT_ENDPOINT_SIZE;
    c.bNumInterfaces = 1;
    c.bConfigurationValue = 1;
    c.bmAttributes = ft232r::kConfigAttributes;
    c.MaxPower = ft232r::kMaxPowerMa / 2; // in units of 2 mA
    c.interface = &iface[i];
    u.config = &config[i];
}

// Turns a comma-separated list into fault bits: "claim, baud" gives F_CLAIM | F_BAUD. A null or
// empty list gives 0, and an unknown name is logged and adds nothing.
unsigned parse_faults(const char *s)
{
    unsigned f = 0;
    std::string list = s ? s : "";
    size_t pos = 0;
    // The bound includes size() so that the last name is handled like the others. For "open,reset"
    // (size 10) pos goes 0, 5, 11 and the loop ends; an empty item, as after a trailing comma, is
    // skipped below.
    while (pos <= list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(pos, end - pos);
        name.erase(0, name.find_first_not_of(" \t"));
        // For a name of blanks only, the line above has emptied it; the search then gives npos,
        // npos + 1 wraps to 0, and erasing from 0 is harmless.
        name.erase(name.find_last_not_of(" \t") + 1);
        if (!name.empty()) {
            unsigned bit = 0;
            for (const auto &fn : fault_names)
                if (name == fn.name)
                    bit = fn.bit;
            if (!bit)
                log_line("usb", "unknown fault '%s' ignored", name.c_str());
            f |= bit;
        }
        pos = end + 1;
    }
    return f;
}

// Reads a decimal setting that may not be negative. Unset or empty gives dflt silently; "12x" or
// "-3" gives dflt with a log line. A default of -1 can therefore mean "off" without clashing with
// a value from the environment.
long env_long(const char *name, long dflt)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return dflt;
    char *end;
    long n = strtol(v, &end, 10);
    if (*end || n < 0) {
        log_line("usb", "%s='%s' ignored", name, v);
        return dflt;
    }
    return n;
}

// A setting of adapter n: NAME<n>, and for adapter 1 NAME too (the form of one adapter).
const char *env_of(const char *name, int n)
{
    // The numbered form wins as soon as it is set, even to an empty value; the plain name is
    // looked up only when it is missing.
    const char *v = getenv((name + std::to_string(n)).c_str());
    return !v && n == 1 ? getenv(name) : v;
}

// A port path as sysfs names it: BUS-PORT[.PORT]..., numbers from 1 without leading zeros.
bool port_path(const std::string &p, int *bus)
{
    // Three digits at most, so the atoi() below cannot overflow.
    auto number = [](const std::string &n) {
        return !n.empty() && n.size() <= 3 && n[0] != '0' &&
               n.find_first_not_of("0123456789") == std::string::npos;
    };
    size_t dash = p.find('-');
    if (dash == std::string::npos || !number(p.substr(0, dash)))
        return false;
    // Checks one number per pass up to the next dot. For "2-1.4" it checks "1", then "4", and
    // stops as no dot follows; "2-1." fails because the number after its dot is empty.
    for (size_t at = dash + 1;;) {
        size_t dot = p.find('.', at);
        if (!number(p.substr(at, dot == std::string::npos ? std::string::npos : dot - at)))
            return false;
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    // atoi() stops at the dash, so "2-1.4" gives bus 2. The caller's bus is written only on
    // success, so a refused path leaves it alone.
    int b = atoi(p.c_str());
    if (b > 255)
        return false;
    *bus = b;
    return true;
}

// With no device open, every bus scan plugs the adapters in afresh as the environment says.
void replug()
{
    // Comes first so that complaints about the settings below go to the log the environment names
    // now.
    log_reopen(getenv("VFTDI_LOG"));
    ndevices = (int)env_long("VFTDI_DEVICES", 1);
    if (ndevices > kMaxDevs) {
        log_line("usb", "VFTDI_DEVICES=%d: at most %d", ndevices, kMaxDevs);
        ndevices = kMaxDevs;
    }
    faults = parse_faults(getenv("VFTDI_FAULT"));
    // The buses are collected anew by build_descriptors() in the loop.
    nbuses = 0;
    for (int i = 0; i < kMaxDevs; i++) {
        int n = i + 1;
        const char *path = env_of("VFTDI_SOCKET", n);
        // Slots past ndevices are plugged too, as not present, so adapters of an earlier, larger
        // setting disappear. The settings follow this call because it resets the adapter.
        chip_plug(devs[i], n, i < ndevices, path ? path : "");
        const char *serial = env_of("VFTDI_SERIAL", n), *port = env_of("VFTDI_PORT", n);
        devs[i].serial = serial ? serial : ft232r::serial_number(n);
        devs[i].port = "1-" + std::to_string(n); // on the root hub's port n
        if (port && !port_path(port, &devs[i].bus))
            log_line(devs[i].who, "port '%s' ignored: not a port path", port);
        else if (port)
            devs[i].port = port;
        const char *product = env_of("VFTDI_PRODUCT", n);
        // Read as hexadecimal, with or without 0x, the way idProduct is shown in sysfs.
        if (product && *product)
            devs[i].product = (uint16_t)strtoul(product, nullptr, 16);
        const char *address = env_of("VFTDI_ADDRESS", n);
        devs[i].address = n + 1; // the root hub is 1
        // Text that is no number gives 0 from atoi() and is refused by the same range test. The
        // default for adapter 1 is 2, for adapter 2 it is 3.
        if (address && (atoi(address) < 2 || atoi(address) > 127))
            log_line(devs[i].who, "address '%s' ignored: not 2 to 127", address);
        else if (address)
            devs[i].address = atoi(address);
        // Read without an adapter number, so these limits apply to every adapter alike; -1 leaves
        // a limit off.
        devs[i].unplug_after_bytes = env_long("VFTDI_UNPLUG_AFTER_BYTES", -1);
        devs[i].unplug_after_ms = env_long("VFTDI_UNPLUG_AFTER_MS", -1);
        devs[i].stall_after_bytes = env_long("VFTDI_STALL_AFTER_BYTES", -1);
        devs[i].stall_for_ms = env_long("VFTDI_STALL_FOR_MS", -1);
        devs[i].stall_from = kNever;
        devs[i].close_after_read = env_long("VFTDI_CLOSE_AFTER_READ", 0) != 0;
        // Last, because it copies the bus, address and product settled above.
        build_descriptors(i);
    }
    const char *f = getenv("VFTDI_FAULT");
    log_line("usb", "plugged %d adapter(s)%s%s", ndevices, f && *f ? ", faults " : "",
             f && *f ? f : "");
}

// A handle counts from usb_open() to usb_close(), claimed or not, so even an open that only reads
// strings holds off a replug.
bool idle()
{
    for (const Dev &d : devs)
        if (d.handles)
            return false;
    return true;
}

// The common checks of calls on an open handle: 0 to go on, else the failure.
int check(usb_dev_handle *h, const char *what)
{
    // Tested before the device, so a closed handle reports -EBADF even when its adapter is gone
    // too. Callers hold Lock, as chip_gone() may carry out an unplug that has come due.
    if (h->closed)
        return fail(-EBADF, "%s: %s", what, strerror(EBADF));
    if (chip_gone(*h->dev, now()))
        return fail(-ENODEV, "%s: %s", what, strerror(ENODEV));
    return 0;
}

// The chip answers; the faults refuse the SIO reset and the baud rate before it sees them.
int vendor_request(usb_dev_handle *h, int type, int req, int value, int index, char *bytes,
                   int size)
{
    Dev &d = *h->dev;
    double t = now();
    // The chip's clock first: a pending transfer takes what came before the request.
    chip_advance(d, t);
    // Bytes that have already left the line go to the far end before the request can change the
    // chip's state.
    chip_deliver(d, t);
    bool baud = req == ft232r::FTDI_SIO_SET_BAUD_RATE;
    // With F_BAUD_LATER the first rate passes while bauds is 0; it then becomes 1 and the next
    // request is refused. A refused request is never put to the chip, so the chip keeps its
    // settings.
    bool refused = (req == ft232r::FTDI_SIO_RESET && value == ft232r::FTDI_SIO_RESET_SIO &&
                    (faults & F_RESET)) ||
                   (baud && ((faults & F_BAUD) || ((faults & F_BAUD_LATER) && h->bauds > 0)));
    ft232r::Reply reply;
    if (!refused)
        reply = ft232r::request(d.chip, (uint8_t)req, (uint16_t)value, (uint16_t)index, t);
    std::string what = ft232r::describe(d.chip, (uint8_t)req, (uint16_t)value, (uint16_t)index);
    if (refused || reply.stall) {
        int r = -EPIPE;
        log_line(d.who, "control 0x%02x 0x%02x 0x%04x 0x%04x %s failed %d", type & 0xff, req & 0xff,
                 value & 0xffff, index & 0xffff, what.c_str(), r);
        return fail(r, "error sending control message: %s", strerror(-r));
    }
    if (baud)
        h->bauds++;
    // Copies no more than both sides allow: a 1-byte reply to a 2-byte read gives 1. A negative
    // size counts as 0, and with nothing to copy, bytes is not touched and may be null.
    int n = std::min(std::max(size, 0), reply.len);
    if (n)
        memcpy(bytes, reply.data, (size_t)n);
    log_line(d.who, "control 0x%02x 0x%02x 0x%04x 0x%04x %s", type & 0xff, req & 0xff,
             value & 0xffff, index & 0xffff, what.c_str());
    // An IN request reports the bytes received, an OUT request the full size as sent.
    return (type & USB_ENDPOINT_IN) ? n : size;
}

} // namespace

bool vftdi::bulk_fault(bool in)
{
    return faults & (in ? F_READ : F_WRITE);
}

void vftdi::plug_if_idle()
{
    if (idle())
        replug();
}

int vftdi::adapter_of(const struct usb_device *u)
{
    // Compares addresses without reading through u, so a null pointer or a device from elsewhere
    // simply gives -1.
    for (int i = 0; i < kMaxDevs; i++)
        if (u == &udev[i])
            return i;
    return -1;
}

// Null until the first scan that succeeds; programs may read it directly or through
// usb_get_busses().
__attribute__((visibility("default"))) struct usb_bus *usb_busses = nullptr;

EXPORT void usb_init(void) {}

EXPORT void usb_set_debug(int) {}

EXPORT int usb_find_busses(void)
{
    Lock l;
    // With a handle open the tables stay as they are, so the usb_device pointers the program holds
    // keep their meaning. The fault test comes after, so a newly set "busses" fails this very
    // scan.
    if (idle())
        replug();
    if (faults & F_BUSSES) {
        log_line("usb", "find_busses failed");
        return fail(-ENOENT, "couldn't opendir(/dev/bus/usb): %s", strerror(ENOENT));
    }
    if (nbuses == 0)
        bus_of(1); // the root hub's bus, with nothing plugged in
    // Relinks the buses and empties their device lists; usb_find_devices() has to follow before
    // any adapter shows up.
    for (int b = 0; b < nbuses; b++) {
        buses[b].next = b + 1 < nbuses ? &buses[b + 1] : nullptr;
        buses[b].prev = b > 0 ? &buses[b - 1] : nullptr;
        buses[b].devices = nullptr;
    }
    usb_busses = &buses[0];
    // Counts as one change on the first successful scan and as none later, even if the buses
    // differ.
    int changes = bus_listed ? 0 : 1;
    bus_listed = true;
    return changes;
}

EXPORT int usb_find_devices(void)
{
    Lock l;
    if (faults & F_DEVICES) {
        log_line("usb", "find_devices failed");
        return fail(-ENOENT, "couldn't opendir(/dev/bus/usb/001): %s", strerror(ENOENT));
    }
    unsigned listed = 0;
    double t = now();
    for (int b = 0; b < nbuses; b++) {
        struct usb_device *tail = nullptr;
        buses[b].devices = nullptr;
        for (int i = 0; i < kMaxDevs; i++) {
            Dev &d = devs[i];
            // Absent and unplugged adapters are passed over, and each remaining one goes only to
            // its own bus, in adapter order.
            if (!d.present || chip_gone(d, t) || udev[i].bus != &buses[b])
                continue;
            struct usb_device *u = &udev[i];
            u->next = nullptr;
            u->prev = tail;
            if (tail)
                tail->next = u;
            else
                buses[b].devices = u;
            tail = u;
            listed |= 1u << i;
        }
    }
    // Counts arrivals and departures together: adapter 1 listed before (binary 01) and only
    // adapter 2 now (10) differ in two bits, so the result is 2.
    int changes = __builtin_popcount(listed ^ devices_listed);
    devices_listed = listed;
    return changes;
}

EXPORT struct usb_bus *usb_get_busses(void)
{
    return usb_busses;
}

EXPORT usb_dev_handle *usb_open(struct usb_device *u)
{
    Lock l;
    int i = adapter_of(u);
    if (i < 0) {
        fail(-ENODEV, "failed to open device: %s", strerror(ENODEV));
        return nullptr;
    }
    Dev &d = devs[i];
    const char *node = u->bus->dirname;
    if (!d.present || chip_gone(d, now())) {
        fail(-ENOENT, "failed to open /dev/bus/usb/%s/%s: %s", node, u->filename, strerror(ENOENT));
        return nullptr;
    }
    if (faults & F_OPEN) {
        log_line(d.who, "open refused");
        fail(-EACCES, "failed to open /dev/bus/usb/%s/%s: %s", node, u->filename, strerror(EACCES));
        return nullptr;
    }
    // Gives the handle a real descriptor of its own, which usb_close() closes; no data passes
    // through it.
    int fd = high_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (fd < 0) {
        fail(-errno, "failed to open /dev/bus/usb/%s/%s: %s", node, u->filename, strerror(errno));
        return nullptr;
    }
    usb_dev_handle *h = new usb_dev_handle{fd, &d, false, false, false, 0};
    handles->push_back(h);
    d.handles++;
    log_line(d.who, "open");
    // The unplug timer starts at the first open after plugging in and later opens do not restart
    // it: 1500 ms puts unplug_at 1.5 s from now.
    if (!d.opened) {
        d.opened = true;
        if (d.unplug_after_ms >= 0) {
            d.unplug_at = now() + d.unplug_after_ms / 1000.0;
            d.unplug_why = "timer";
        }
    }
    worker_kick();
    return h;
}

EXPORT int usb_close(usb_dev_handle *h)
{
    int fd = h->fd; // a NULL handle faults here, as in libusb 0.1
    Lock l;
    if (h->closed)
        return fail(-EBADF, "tried to close device fd %d: %s", fd, strerror(EBADF));
    Dev &d = *h->dev;
    h->closed = true;
    close(fd);
    d.handles--;
    // Takes this handle's transfers off the queue. They live on the stack of the reading call, so
    // the queue must not keep them; a usb_bulk_read() still waiting then finds its transfer gone
    // and returns -EBADF.
    d.ins.erase(
        std::remove_if(d.ins.begin(), d.ins.end(), [h](const Xfer *x) { return x->owner == h; }),
        d.ins.end());
    log_line(d.who, "close");
    double t = now();
    // A handle that never claimed the interface leaves the line alone. The flush must precede
    // line_close(), while there is still a line to take the bytes.
    if (h->ever_claimed && !chip_gone(d, t)) {
        // The chip still sends what it holds; the program is done with the line.
        chip_flush(d, t);
        line_close(d, "closed by the program");
    }
    // Reported after the close has taken full effect: the handle is closed and no longer counted,
    // so the next scan can replug.
    if (faults & F_CLOSE)
        return fail(-EIO, "tried to close device fd %d: %s", fd, strerror(EIO));
    return 0;
}

EXPORT int usb_claim_interface(usb_dev_handle *h, int interface)
{
    Lock l;
    if (int e = check(h, "could not claim interface"))
        return e;
    Dev &d = *h->dev;
    int r = 0;
    // A wrong interface number is reported ahead of the faults, and F_PERM ahead of F_CLAIM when
    // both are set.
    if (interface != 0)
        r = -EINVAL;
    else if (faults & F_PERM)
        r = -EPERM;
    else if (faults & F_CLAIM)
        r = -EBUSY;
    if (r) {
        log_line(d.who, "claim %d refused %d", interface, r);
        return fail(r, "could not claim interface %d: %s", interface, strerror(-r));
    }
    h->claimed = h->ever_claimed = true;
    log_line(d.who, "claim %d", interface);
    // The serial line is the program's from its claim on: an open that only reads the
    // strings (libftdi's s: and i: forms probe every adapter so) leaves the line untouched,
    // as a USB open does on the real chip.
    line_connect(d);
    return 0;
}

EXPORT int usb_release_interface(usb_dev_handle *h, int interface)
{
    int fd = h->fd; // a NULL handle faults here, as in libusb 0.1
    (void)fd;
    Lock l;
    if (int e = check(h, "could not release intf"))
        return e;
    Dev &d = *h->dev;
    // A second release without a new claim is refused as well. Releasing does not drop the line;
    // that waits for usb_close().
    if (interface != 0 || !h->claimed) {
        log_line(d.who, "release %d refused", interface);
        return fail(-EINVAL, "could not release intf %d: %s", interface, strerror(EINVAL));
    }
    h->claimed = false;
    log_line(d.who, "release %d", interface);
    return 0;
}

EXPORT int usb_detach_kernel_driver_np(usb_dev_handle *h, int interface)
{
    Lock l;
    if (int e = check(h, "could not detach kernel driver from interface"))
        return e;
    // No kernel driver holds a virtual adapter, unless it must look like one we may not take.
    int r = (faults & F_PERM) ? -EPERM : -ENODATA;
    log_line(h->dev->who, "detach %d: %s", interface, strerror(-r));
    return fail(r, "could not detach kernel driver from interface %d: %s", interface, strerror(-r));
}

EXPORT int usb_get_driver_np(usb_dev_handle *h, int, char *, unsigned int)
{
    Lock l;
    if (int e = check(h, "could not get bound driver"))
        return e;
    return fail(-ENODATA, "could not get bound driver: %s", strerror(ENODATA));
}

EXPORT int usb_set_configuration(usb_dev_handle *h, int configuration)
{
    Lock l;
    if (int e = check(h, "could not set config"))
        return e;
    // The descriptors offer configuration 1 alone, so choosing it changes nothing.
    if (configuration != 1)
        return fail(-EINVAL, "could not set config %d: %s", configuration, strerror(EINVAL));
    return 0;
}

EXPORT int usb_set_altinterface(usb_dev_handle *h, int alternate)
{
    Lock l;
    if (int e = check(h, "could not set alt intf"))
        return e;
    if (alternate != 0)
        return fail(-EINVAL, "could not set alt intf %d: %s", alternate, strerror(EINVAL));
    return 0;
}

EXPORT int usb_clear_halt(usb_dev_handle *h, unsigned int)
{
    Lock l;
    // Beyond the handle check nothing happens: the chip and its queued transfers stay as they are.
    return check(h, "could not clear halt");
}

EXPORT int usb_reset(usb_dev_handle *h)
{
    Lock l;
    return check(h, "could not reset");
}

EXPORT struct usb_device *usb_device(usb_dev_handle *h)
{
    // n counts from 1 while the tables count from 0. No check is made, so this answers for a
    // closed handle too.
    return &udev[h->dev->n - 1];
}

EXPORT int usb_control_msg(usb_dev_handle *h, int requesttype, int request, int value, int index,
                           char *bytes, int size, int)
{
    Lock l;
    if (int e = check(h, "error sending control message"))
        return e;
    // Bits 5 and 6 hold the request type: 0x40 and 0xC0 both mask to 0x40, vendor, and go on to
    // the chip.
    if ((requesttype & 0x60) != USB_TYPE_VENDOR) {
        log_line(h->dev->who, "control 0x%02x 0x%02x 0x%04x 0x%04x standard: stalled",
                 requesttype & 0xff, request & 0xff, value & 0xffff, index & 0xffff);
        return fail(-EPIPE, "error sending control message: %s", strerror(EPIPE));
    }
    return vendor_request(h, requesttype, request, value, index, bytes, size);
}

EXPORT int usb_get_string_simple(usb_dev_handle *h, int index, char *buf, size_t buflen)
{
    Lock l;
    if (int e = check(h, "error sending control message"))
        return e;
    std::string serial = h->dev->serial;
    const char *s = index == 1   ? ft232r::kManufacturer
                    : index == 2 ? ft232r::kProductName
                    : index == 3 ? serial.c_str()
                                 : nullptr;
    if (!s || (faults & F_STRINGS))
        return fail(-EPIPE, "error sending control message: %s", strerror(EPIPE));
    if (buflen == 0)
        return 0;
    // Cuts the string to leave room for the final zero: 10 characters into a buffer of 8 copy 7
    // and return 7. The test above keeps buflen - 1 from wrapping when buflen is 0.
    size_t n = std::min(strlen(s), buflen - 1);
    memcpy(buf, s, n);
    buf[n] = 0;
    return (int)n;
}

EXPORT char *usb_strerror(void)
{
    return err_text;
}

EXPORT int usb_bulk_write(usb_dev_handle *h, int ep, const char *bytes, int size, int timeout)
{
    Dev *d;
    double end;
    int result, moved = 0;
    {
        Lock l;
        if (int e = check(h, "error submitting URB"))
            return e;
        d = h->dev;
        if ((ep & 0xff) != ft232r::kEpOut || size < 0)
            return fail(-EINVAL, "error submitting URB: %s", strerror(EINVAL));
        if (faults & F_WRITE) {
            log_line(d->who, "write %d failed %d", size, -EIO);
            return fail(-EIO, "error submitting URB: %s", strerror(EIO));
        }
        double t0 = now();
        // A timeout of 0 or less means no limit; 250 gives t0 + 0.25 s.
        double deadline = timeout > 0 ? t0 + timeout / 1000.0 : kNever;
        chip_deliver(*d, t0);
        // The whole outcome is worked out here: result, bytes moved and the moment the call ends.
        // The loop below only lets that time pass before reporting it.
        result = chip_write(*d, (const uint8_t *)bytes, size, t0, deadline, &moved, &end);
        worker_kick();
    }
    // The call returns when its last byte is in the FIFO, or fails at its time limit.
    for (;;) {
        {
            Lock l;
            if (h->closed)
                return fail(-EBADF, "error reaping URB: %s", strerror(EBADF));
            double t = now();
            if (t >= end) {
                // Called for its effect: an unplug due by now is carried out before the call
                // returns.
                chip_gone(*d, t);
                if (result == -ENODEV) {
                    // usbfs completes the URB in flight with what it moved, and libusb 0.1
                    // hands that count on without looking at the URB's status.
                    log_line(d->who, "write %d: %d bytes moved (unplugged)", size, moved);
                    return moved;
                }
                if (result == -ETIMEDOUT) {
                    // libusb 0.1 leaves its error text as it was on a timeout.
                    log_line(d->who, "write %d failed %d (timeout, %d bytes moved)", size, result,
                             moved);
                    errno = ETIMEDOUT;
                    return result;
                }
                log_line(d->who, "write %d", size);
                return result;
            }
        }
        // Can return before end when the receive side changes, so the loop checks the time again.
        host_wait(*d, end);
    }
}

EXPORT int usb_bulk_read(usb_dev_handle *h, int ep, char *bytes, int size, int timeout)
{
    Dev *d;
    // The queue holds a pointer to this local, so every return after chip_queue() must find it off
    // the queue, through chip_unqueue() or through usb_close().
    Xfer x{};
    double deadline;
    {
        Lock l;
        if (int e = check(h, "error submitting URB"))
            return e;
        d = h->dev;
        // A buffer too small for the status bytes that open each packet is refused.
        if ((ep & 0xff) != ft232r::kEpIn || size < ft232r::kStatusLen)
            return fail(-EINVAL, "error submitting URB: %s", strerror(EINVAL));
        if (faults & F_READ) {
            log_line(d->who, "read %d failed %d", size, -EIO);
            return fail(-EIO, "error submitting URB: %s", strerror(EIO));
        }
        double t0 = now();
        deadline = timeout > 0 ? t0 + timeout / 1000.0 : kNever;
        x.buf = (uint8_t *)bytes;
        x.size = size;
        x.owner = h;
        chip_queue(*d, x, t0);
    }
    for (;;) {
        double wake_at;
        {
            Lock l;
            if (!chip_queued(*d, x))
                return fail(-EBADF, "error reaping URB: %s", strerror(EBADF));
            double t = now();
            // Never advances past the deadline or the unplugging, so a thread that wakes late is
            // not given bytes that came after either.
            chip_advance(*d, std::min({t, deadline, d->unplug_at}));
            // Tested before the unplug and the deadline, so a transfer that completed in time
            // still delivers its data.
            if (x.done) {
                chip_unqueue(*d, x);
                // Rounds up to whole packets, since each carries its own status bytes. With
                // 64-byte packets and 2 status bytes, 130 bytes are 3 packets and 124 data bytes.
                // The returned length still includes the status bytes.
                int packets = (x.len + ft232r::kPacket - 1) / ft232r::kPacket;
                int data = x.len - packets * ft232r::kStatusLen;
                if (data > 0)
                    log_line(d->who, "read %d: %d data bytes", size, data);
                return x.len;
            }
            if (chip_gone(*d, t)) {
                chip_unqueue(*d, x);
                return fail(-ENODEV, "error reaping URB: %s", strerror(ENODEV));
            }
            if (t >= deadline) {
                chip_unqueue(*d, x);
                log_line(d->who, "read %d failed %d (timeout)", size, -ETIMEDOUT);
                errno = ETIMEDOUT;
                return -ETIMEDOUT;
            }
            // Wakes at whichever comes first: the time limit, the next change in the transfer or
            // the unplugging.
            wake_at = std::min({deadline, chip_next_rx_event(*d), d->unplug_at});
        }
        host_wait(*d, wake_at);
    }
}
