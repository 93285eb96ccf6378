// The libusb 1.0 calls that libftdi 1.x and the loader make, answered by the same virtual
// FT232R adapters: each synchronous call is carried out by the libusb 0.1 calls of usb.cpp,
// built into the same library, so the chip, the faults, the settings and the log are those of
// libvftdi.so. Asynchronous transfers run on the chip in real time, queued per endpoint as a
// host controller runs URBs, and come back through descriptors to poll, as on Linux.
// Results follow libusb 1.0 on Linux: 0 or a count on success, a LIBUSB_ERROR_* code on
// failure, with errno left as the failing system call left it (libftdi reads it after the
// kernel driver detach).
#include <errno.h>
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <usb.h>

#include <algorithm>
#include <deque>
#include <new>
#include <utility>
#include <vector>

#include "bus.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace vftdi;

struct libusb_context {
    int unused;
};

// One per adapter, for the life of the library: references are not counted.
struct libusb_device {
    struct usb_device *u; // its libusb 0.1 device
    int n;                // 1 to kMaxDevs, as in the log
};

struct libusb_device_handle {
    usb_dev_handle *h;
    libusb_device *dev;
    bool closed;
    bool auto_detach; // libusb_set_auto_detach_kernel_driver: the release binds the driver again
    // The handle's descriptor to poll (as the usbfs file of the Linux backend): a pipe, readable
    // while a transfer waits for its callback, hung up for good once the adapter is gone;
    // listed among the context's descriptors until then.
    int note[2];
    bool noted, listed;
    libusb_pollfd pollfd; // as libusb_get_pollfds lists it
};

namespace
{

libusb_device adapters[kMaxDevs];

// Handles are never freed: a signal handler may still call on one that the program closed.
std::vector<libusb_device_handle *> *handles = new std::vector<libusb_device_handle *>;

// The libusb 1.0 code for a negative errno of the libusb 0.1 layer, as the Linux backend
// maps the usbfs errors; errno is kept for the caller.
int code(int r)
{
    int e = errno;
    int c;
    switch (-r) {
    case EACCES:
        c = LIBUSB_ERROR_ACCESS;
        break;
    case ENOENT:
    case ENODEV:
        c = LIBUSB_ERROR_NO_DEVICE;
        break;
    case ENODATA:
        c = LIBUSB_ERROR_NOT_FOUND;
        break;
    case EBUSY:
        c = LIBUSB_ERROR_BUSY;
        break;
    case EINVAL:
        c = LIBUSB_ERROR_INVALID_PARAM;
        break;
    case ETIMEDOUT:
        c = LIBUSB_ERROR_TIMEOUT;
        break;
    case EPIPE:
        c = LIBUSB_ERROR_PIPE;
        break;
    case EOVERFLOW:
        c = LIBUSB_ERROR_OVERFLOW;
        break;
    case EPERM: // a refused claim or detach
        c = LIBUSB_ERROR_OTHER;
        break;
    default: // EIO, and EBADF for a handle closed under a transfer
        c = LIBUSB_ERROR_IO;
        break;
    }
    errno = e;
    return c;
}

int result(int r)
{
    return r < 0 ? code(r) : r;
}

Dev &chip(const libusb_device_handle *dh)
{
    return devs[dh->dev->n - 1];
}

// Config descriptor with its interface and endpoints in one block, freed as one.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface iface;
    libusb_interface_descriptor alt;
    libusb_endpoint_descriptor ep[2];
};

} // namespace

EXPORT int libusb_init(libusb_context **ctx)
{
    usb_init();
    if (ctx)
        *ctx = new libusb_context{0};
    return LIBUSB_SUCCESS;
}

EXPORT void libusb_exit(libusb_context *ctx)
{
    delete ctx;
}

// The bus scan of libusb 0.1: with no device open it plugs the adapters in afresh.
EXPORT ssize_t libusb_get_device_list(libusb_context *, libusb_device ***list)
{
    if (usb_find_busses() < 0 || usb_find_devices() < 0)
        return LIBUSB_ERROR_IO; // as when the Linux backend cannot read /dev/bus/usb
    libusb_device **l = (libusb_device **)calloc(kMaxDevs + 1, sizeof *l);
    if (!l)
        return LIBUSB_ERROR_NO_MEM;
    ssize_t n = 0;
    for (struct usb_bus *b = usb_get_busses(); b; b = b->next)
        for (struct usb_device *u = b->devices; u && n < kMaxDevs; u = u->next) {
            int i = adapter_of(u);
            if (i < 0)
                continue;
            adapters[i] = {u, i + 1};
            l[n++] = &adapters[i];
        }
    *list = l;
    return n;
}

EXPORT void libusb_free_device_list(libusb_device **list, int)
{
    free(list);
}

EXPORT libusb_device *libusb_ref_device(libusb_device *dev)
{
    return dev;
}

EXPORT void libusb_unref_device(libusb_device *) {}

EXPORT uint8_t libusb_get_bus_number(libusb_device *dev)
{
    return (uint8_t)dev->u->bus->location;
}

EXPORT uint8_t libusb_get_device_address(libusb_device *dev)
{
    return dev->u->devnum;
}

EXPORT int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc)
{
    const usb_device_descriptor &d = dev->u->descriptor;
    desc->bLength = d.bLength;
    desc->bDescriptorType = d.bDescriptorType;
    desc->bcdUSB = d.bcdUSB;
    desc->bDeviceClass = d.bDeviceClass;
    desc->bDeviceSubClass = d.bDeviceSubClass;
    desc->bDeviceProtocol = d.bDeviceProtocol;
    desc->bMaxPacketSize0 = d.bMaxPacketSize0;
    desc->idVendor = d.idVendor;
    desc->idProduct = d.idProduct;
    desc->bcdDevice = d.bcdDevice;
    desc->iManufacturer = d.iManufacturer;
    desc->iProduct = d.iProduct;
    desc->iSerialNumber = d.iSerialNumber;
    desc->bNumConfigurations = d.bNumConfigurations;
    return LIBUSB_SUCCESS;
}

EXPORT int libusb_get_config_descriptor(libusb_device *dev, uint8_t index,
                                        struct libusb_config_descriptor **config)
{
    if (index >= dev->u->descriptor.bNumConfigurations)
        return LIBUSB_ERROR_NOT_FOUND;
    ConfigBlock *b = (ConfigBlock *)calloc(1, sizeof *b);
    if (!b)
        return LIBUSB_ERROR_NO_MEM;
    const usb_config_descriptor &c = dev->u->config[index];
    const usb_interface_descriptor &a = c.interface[0].altsetting[0];
    for (int e = 0; e < a.bNumEndpoints && e < 2; e++) {
        const usb_endpoint_descriptor &s = a.endpoint[e];
        libusb_endpoint_descriptor &ep = b->ep[e];
        ep.bLength = s.bLength;
        ep.bDescriptorType = s.bDescriptorType;
        ep.bEndpointAddress = s.bEndpointAddress;
        ep.bmAttributes = s.bmAttributes;
        ep.wMaxPacketSize = s.wMaxPacketSize;
        ep.bInterval = s.bInterval;
    }
    b->alt.bLength = a.bLength;
    b->alt.bDescriptorType = a.bDescriptorType;
    b->alt.bInterfaceNumber = a.bInterfaceNumber;
    b->alt.bNumEndpoints = (uint8_t)std::min<int>(a.bNumEndpoints, 2);
    b->alt.bInterfaceClass = a.bInterfaceClass;
    b->alt.bInterfaceSubClass = a.bInterfaceSubClass;
    b->alt.bInterfaceProtocol = a.bInterfaceProtocol;
    b->alt.iInterface = a.iInterface;
    b->alt.endpoint = b->ep;
    b->iface.altsetting = &b->alt;
    b->iface.num_altsetting = 1;
    b->config.bLength = c.bLength;
    b->config.bDescriptorType = c.bDescriptorType;
    b->config.wTotalLength = c.wTotalLength;
    b->config.bNumInterfaces = 1;
    b->config.bConfigurationValue = c.bConfigurationValue;
    b->config.bmAttributes = c.bmAttributes;
    b->config.MaxPower = c.MaxPower;
    b->config.interface = &b->iface;
    *config = &b->config;
    return LIBUSB_SUCCESS;
}

EXPORT void libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    free(config); // the block begins with it
}

namespace
{
libusb_pollfd_added_cb fd_added;
libusb_pollfd_removed_cb fd_removed;
void *fd_user;

void drop_transfers(libusb_device_handle *dh);
} // namespace

EXPORT int libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    usb_dev_handle *h = usb_open(dev->u);
    if (!h)
        return code(-errno);
    libusb_device_handle *dh =
        new libusb_device_handle{h, dev, false, false, {-1, -1}, false, true, {-1, POLLIN}};
    if (pipe2(dh->note, O_CLOEXEC | O_NONBLOCK) == 0) {
        dh->note[0] = high_fd(dh->note[0]);
        dh->note[1] = high_fd(dh->note[1]);
    }
    {
        Lock l;
        handles->push_back(dh);
    }
    if (fd_added)
        fd_added(dh->note[0], POLLIN, fd_user);
    *handle = dh;
    return LIBUSB_SUCCESS;
}

EXPORT void libusb_close(libusb_device_handle *dh)
{
    if (!dh || dh->closed)
        return;
    bool listed;
    {
        Lock l;
        dh->closed = true;
        listed = dh->listed;
        dh->listed = false;
        drop_transfers(dh);
    }
    usb_close(dh->h); // libusb 1.0 reports nothing of a failing close
    if (listed && fd_removed)
        fd_removed(dh->note[0], fd_user);
    for (int &fd : dh->note)
        if (fd >= 0)
            close(std::exchange(fd, -1));
}

EXPORT int libusb_get_configuration(libusb_device_handle *dh, int *config)
{
    Lock l;
    if (dh->closed)
        return LIBUSB_ERROR_IO;
    if (chip_gone(chip(dh), now()))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = dh->dev->u->config[0].bConfigurationValue;
    return LIBUSB_SUCCESS;
}

EXPORT int libusb_set_configuration(libusb_device_handle *dh, int configuration)
{
    return result(usb_set_configuration(dh->h, configuration));
}

EXPORT int libusb_claim_interface(libusb_device_handle *dh, int interface)
{
    return result(usb_claim_interface(dh->h, interface));
}

EXPORT int libusb_release_interface(libusb_device_handle *dh, int interface)
{
    int r = result(usb_release_interface(dh->h, interface));
    // As the Linux backend: after a release, the kernel's driver is bound again (the
    // virtual adapter has none, so it is only logged).
    if (r == 0 && dh->auto_detach)
        log_line(chip(dh).who, "attach %d", interface);
    return r;
}

EXPORT int libusb_detach_kernel_driver(libusb_device_handle *dh, int interface)
{
    return result(usb_detach_kernel_driver_np(dh->h, interface));
}

// No kernel driver ever holds a virtual adapter: nothing is detached at the claim.
EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle *dh, int enable)
{
    Lock l;
    dh->auto_detach = enable != 0;
    log_line(chip(dh).who, "auto-detach %d", enable != 0);
    return LIBUSB_SUCCESS;
}

EXPORT int libusb_control_transfer(libusb_device_handle *dh, uint8_t request_type, uint8_t request,
                                   uint16_t value, uint16_t index, unsigned char *data,
                                   uint16_t length, unsigned int timeout)
{
    return result(usb_control_msg(dh->h, request_type, request, value, index, (char *)data, length,
                                  (int)timeout));
}

EXPORT int libusb_get_string_descriptor_ascii(libusb_device_handle *dh, uint8_t index,
                                              unsigned char *data, int length)
{
    return result(usb_get_string_simple(dh->h, index, (char *)data, (size_t)std::max(length, 0)));
}

// On a failed write, actual_length is what the chip took before the failure (libusb 1.0
// reports the bytes moved); on a failed read it is 0.
EXPORT int libusb_bulk_transfer(libusb_device_handle *dh, unsigned char endpoint,
                                unsigned char *data, int length, int *actual_length,
                                unsigned int timeout)
{
    Dev &d = chip(dh);
    int r;
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        r = usb_bulk_read(dh->h, endpoint, (char *)data, length, (int)timeout);
        if (actual_length)
            *actual_length = std::max(r, 0);
        return r < 0 ? code(r) : 0;
    }
    long before;
    {
        Lock l;
        before = d.accepted;
    }
    r = usb_bulk_write(dh->h, endpoint, (const char *)data, length, (int)timeout);
    if (r >= 0 && r < length) {
        // Short because the adapter went away: libusb 1.0 reads the URB's status.
        Lock l;
        if (d.unplugged)
            r = -ENODEV;
    }
    if (actual_length) {
        if (r >= 0) {
            *actual_length = r;
        } else {
            Lock l;
            *actual_length = (int)std::clamp(d.accepted - before, 0L, (long)std::max(length, 0));
        }
    }
    return r < 0 ? code(r) : 0;
}

// ---- Asynchronous transfers ---------------------------------------------------------------
// A submitted bulk transfer runs on the chip at once, behind those of its endpoint submitted
// before it: an IN transfer takes packets as the chip sends them (the next one begins when it
// ends), an OUT transfer's bytes go into the transmit FIFO as it empties. The line thread and
// every call here run them on in real time; a finished one waits, its handle's descriptor
// readable, until the program handles events, which calls its callback.
namespace
{

struct Async {
    libusb_transfer *t;
    libusb_device_handle *dh;
    bool in;
    double deadline;
    Xfer x{};             // IN: on the chip's queue
    double start = 0;     // OUT: its submission; it begins when the one before it has ended
    bool started = false; // OUT: its bytes are on the chip's transmit side
    double end = 0;       // OUT, once started: when its last byte went in, or it gave up
    int result = 0, moved = 0;
    bool cancel = false;
};

std::vector<Async *> *inflight = new std::vector<Async *>; // in the order of submission
std::vector<Async *> *finished = new std::vector<Async *>; // their callbacks not yet run
double out_free[kMaxDevs]; // when each adapter's OUT queue last ran dry

Dev &dev_of(const Async *a)
{
    return chip(a->dh);
}

void note(libusb_device_handle *dh)
{
    if (!dh->noted && dh->note[1] >= 0) {
        char c = 1;
        dh->noted = write(dh->note[1], &c, 1) == 1;
    }
}

void log_end(const Async *a, enum libusb_transfer_status st)
{
    Dev &d = dev_of(a);
    int size = a->t->length;
    if (!a->in) {
        if (st == LIBUSB_TRANSFER_COMPLETED)
            log_line(d.who, "write %d (asynchronous)", size);
        else
            log_line(d.who, "write %d (asynchronous) %s, %d bytes moved", size,
                     st == LIBUSB_TRANSFER_TIMED_OUT   ? "timed out"
                     : st == LIBUSB_TRANSFER_CANCELLED ? "cancelled"
                                                       : "failed (unplugged)",
                     a->moved);
        return;
    }
    int len = a->x.len, packets = (len + ft232r::kPacket - 1) / ft232r::kPacket;
    if (len > packets * ft232r::kStatusLen || st != LIBUSB_TRANSFER_COMPLETED)
        log_line(d.who, "read %d (asynchronous)%s: %d data bytes", size,
                 st == LIBUSB_TRANSFER_COMPLETED   ? ""
                 : st == LIBUSB_TRANSFER_TIMED_OUT ? " timed out"
                 : st == LIBUSB_TRANSFER_CANCELLED ? " cancelled"
                                                   : " failed (unplugged)",
                 len - packets * ft232r::kStatusLen);
}

// Hands the transfer back: its callback runs when the program next handles events.
void finish(Async *a, enum libusb_transfer_status st)
{
    Dev &d = dev_of(a);
    if (a->in)
        chip_unqueue(d, a->x);
    a->t->status = st;
    a->t->actual_length = a->in ? a->x.len : a->moved;
    log_end(a, st);
    inflight->erase(std::find(inflight->begin(), inflight->end(), a));
    finished->push_back(a);
    note(a->dh);
}

// Runs the adapter's transfers on to t; the next time one of them is due.
double run_device(Dev &d, double t)
{
    double next = kNever;
    if (chip_gone(d, t)) {
        for (size_t i = 0; i < inflight->size();) {
            Async *a = (*inflight)[i];
            if (&dev_of(a) == &d) {
                finish(a, LIBUSB_TRANSFER_NO_DEVICE);
                continue;
            }
            i++;
        }
        for (libusb_device_handle *dh : *handles)
            if (&chip(dh) == &d && dh->note[1] >= 0)
                close(std::exchange(dh->note[1], -1)); // the descriptor hangs up for good
        return next;
    }
    // IN: each transfer with a time limit stops taking packets at it.
    for (;;) {
        Async *due = nullptr;
        for (Async *a : *inflight)
            if (a->in && &dev_of(a) == &d && !a->x.done && a->deadline <= t &&
                (!due || a->deadline < due->deadline))
                due = a;
        if (!due)
            break;
        chip_advance(d, due->deadline);
        if (!due->x.done)
            finish(due, LIBUSB_TRANSFER_TIMED_OUT);
    }
    chip_advance(d, t);
    bool reading = false;
    for (size_t i = 0; i < inflight->size();) {
        Async *a = (*inflight)[i];
        if (a->in && &dev_of(a) == &d && (a->x.done || a->cancel)) {
            finish(a, a->x.done ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_CANCELLED);
            continue;
        }
        if (a->in && &dev_of(a) == &d) {
            reading = true;
            next = std::min(next, a->deadline);
        }
        i++;
    }
    if (reading)
        next = std::min(next, chip_next_rx_event(d));
    // OUT: one after the other, each from the end of the one before.
    double &free_at = out_free[d.n - 1];
    for (size_t i = 0; i < inflight->size();) {
        Async *a = (*inflight)[i];
        if (a->in || &dev_of(a) != &d) {
            i++;
            continue;
        }
        if (!a->started && a->cancel) {
            finish(a, LIBUSB_TRANSFER_CANCELLED);
            continue;
        }
        if (!a->started) {
            double t0 = std::max(a->start, free_at);
            if (a->deadline <= t0) {
                finish(a, LIBUSB_TRANSFER_TIMED_OUT);
                continue;
            }
            a->result =
                chip_write(d, a->t->buffer, a->t->length, t0, a->deadline, &a->moved, &a->end);
            a->started = true;
        }
        if (a->end > t && a->cancel) {
            a->moved -= chip_unwrite(d, t);
            free_at = t;
            finish(a, LIBUSB_TRANSFER_CANCELLED);
            continue;
        }
        if (a->end > t) {
            next = std::min(next, a->end);
            break; // the rest wait behind it
        }
        free_at = a->end;
        finish(a, a->result == a->t->length ? LIBUSB_TRANSFER_COMPLETED
                  : a->result == -ETIMEDOUT ? LIBUSB_TRANSFER_TIMED_OUT
                                            : LIBUSB_TRANSFER_NO_DEVICE);
    }
    chip_deliver(d, t);
    return std::min(next, d.unplug_at);
}

// Under the lock: every adapter's transfers run on to t.
double run_all(double t)
{
    double next = kNever;
    for (Dev &d : devs)
        if (d.present)
            next = std::min(next, run_device(d, t));
    return next;
}

// Under the lock, at a close: the handle's transfers are forgotten, their callbacks never run
// (libusb warns of a handle closed with transfers pending: the program must not do it).
void drop_transfers(libusb_device_handle *dh)
{
    size_t n = 0;
    for (std::vector<Async *> *v : {inflight, finished})
        for (size_t i = 0; i < v->size();) {
            Async *a = (*v)[i];
            if (a->dh != dh) {
                i++;
                continue;
            }
            if (a->in)
                chip_unqueue(dev_of(a), a->x);
            v->erase(v->begin() + (long)i);
            delete a;
            n++;
        }
    if (n)
        log_line(chip(dh).who, "closed with %zu transfers pending", n);
}

const bool installed = (async_step = run_all, true);

} // namespace

EXPORT struct libusb_transfer *libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return nullptr;
    size_t size = sizeof(libusb_transfer) + iso_packets * sizeof(libusb_iso_packet_descriptor);
    libusb_transfer *t = (libusb_transfer *)calloc(1, size);
    if (t)
        t->num_iso_packets = iso_packets;
    return t;
}

EXPORT void libusb_free_transfer(struct libusb_transfer *t)
{
    if (!t)
        return;
    if (t->flags & LIBUSB_TRANSFER_FREE_BUFFER)
        free(t->buffer);
    free(t);
}

EXPORT int libusb_submit_transfer(struct libusb_transfer *t)
{
    (void)installed;
    libusb_device_handle *dh = t->dev_handle;
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    bool in = t->endpoint & LIBUSB_ENDPOINT_IN;
    if (t->endpoint != (in ? ft232r::kEpIn : ft232r::kEpOut) ||
        t->length < (in ? ft232r::kStatusLen : 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    Lock l;
    double now_t = now();
    Dev &d = chip(dh);
    if (dh->closed || chip_gone(d, now_t))
        return LIBUSB_ERROR_NO_DEVICE;
    for (const std::vector<Async *> *v : {inflight, finished})
        for (const Async *a : *v)
            if (a->t == t)
                return LIBUSB_ERROR_BUSY;
    if (bulk_fault(in)) { // the URB is refused
        log_line(d.who, "%s %d (asynchronous) failed %d", in ? "read" : "write", t->length, -EIO);
        return LIBUSB_ERROR_IO;
    }
    run_all(now_t); // what happened up to now comes first
    Async *a = new Async{t, dh, in, t->timeout ? now_t + t->timeout / 1000.0 : kNever};
    t->actual_length = 0;
    if (in) {
        a->x.buf = t->buffer;
        a->x.size = t->length;
        a->x.owner = dh->h;
        chip_queue(d, a->x, now_t);
    } else {
        log_line(d.who, "write %d (asynchronous) queued", t->length);
        a->start = now_t;
        if (std::none_of(inflight->begin(), inflight->end(),
                         [&](const Async *o) { return !o->in && &dev_of(o) == &d; }))
            out_free[d.n - 1] = now_t;
    }
    // The line thread looks again when the transfer changes its next moment: an OUT one, or
    // an IN one that the chip begins on at once.
    bool first = in && std::none_of(inflight->begin(), inflight->end(),
                                    [&](const Async *o) { return o->in && &dev_of(o) == &d; });
    inflight->push_back(a);
    run_all(now_t);
    if (!in || first)
        worker_kick();
    return LIBUSB_SUCCESS;
}

// Cancelled at once, and handed back as cancelled with what it had moved; a transfer that
// has already finished cannot be cancelled.
EXPORT int libusb_cancel_transfer(struct libusb_transfer *t)
{
    Lock l;
    run_all(now());
    for (Async *a : *inflight)
        if (a->t == t && !a->cancel) {
            a->cancel = true;
            run_all(now());
            return LIBUSB_SUCCESS;
        }
    return LIBUSB_ERROR_NOT_FOUND;
}

// The records belong to their handles, which are never freed, as libusb keeps them in the
// context: only the list is the caller's.
EXPORT const struct libusb_pollfd **libusb_get_pollfds(libusb_context *)
{
    Lock l;
    std::vector<const libusb_pollfd *> v;
    for (libusb_device_handle *dh : *handles)
        if (dh->listed && dh->note[0] >= 0) {
            dh->pollfd = {dh->note[0], POLLIN};
            v.push_back(&dh->pollfd);
        }
    const libusb_pollfd **list = new (std::nothrow) const libusb_pollfd *[v.size() + 1];
    if (list) {
        std::copy(v.begin(), v.end(), list);
        list[v.size()] = nullptr;
    }
    return list;
}

EXPORT void libusb_free_pollfds(const struct libusb_pollfd **pollfds)
{
    delete[] pollfds;
}

EXPORT void libusb_set_pollfd_notifiers(libusb_context *, libusb_pollfd_added_cb added,
                                        libusb_pollfd_removed_cb removed, void *user_data)
{
    fd_added = added;
    fd_removed = removed;
    fd_user = user_data;
}

// The time limits of transfers are the library's own business: nothing for the program to time.
EXPORT int libusb_pollfds_handle_timeouts(libusb_context *)
{
    return 1;
}

EXPORT int libusb_get_next_timeout(libusb_context *, struct timeval *)
{
    return 0;
}

// Runs the callbacks of the transfers that have finished, in the order they finished; with
// none, waits for one at most tv (interrupted by a signal: LIBUSB_ERROR_INTERRUPTED). A handle
// whose adapter has gone leaves the descriptors to poll, as the removed notifier says.
EXPORT int libusb_handle_events_timeout_completed(libusb_context *, struct timeval *tv,
                                                  int *completed)
{
    std::vector<Async *> done;
    std::vector<int> removed;
    bool may_wait = !(completed && *completed) && tv && (tv->tv_sec > 0 || tv->tv_usec > 0);
    timespec ts{tv ? tv->tv_sec : 0, tv ? tv->tv_usec * 1000 : 0};
    for (int pass = 0;; pass++) {
        std::vector<pollfd> p;
        {
            Lock l;
            run_all(now());
            if (finished->empty() && may_wait && pass == 0) {
                for (const libusb_device_handle *dh : *handles)
                    if (!dh->closed && dh->note[0] >= 0)
                        p.push_back({dh->note[0], POLLIN, 0});
            }
            if (p.empty()) { // nothing to wait for: hand back what finished
                for (libusb_device_handle *dh : *handles) {
                    if (dh->closed)
                        continue;
                    char b;
                    if (dh->noted && read(dh->note[0], &b, 1) < 0)
                        log_line(chip(dh).who, "note: %s", strerror(errno));
                    dh->noted = false;
                    if (dh->listed && dh->note[1] < 0) { // the adapter has gone
                        dh->listed = false;
                        removed.push_back(dh->note[0]);
                    }
                }
                done.swap(*finished);
                break;
            }
        }
        if (ppoll(p.data(), p.size(), &ts, nullptr) < 0 && errno == EINTR)
            return LIBUSB_ERROR_INTERRUPTED;
    }
    for (int fd : removed)
        if (fd_removed)
            fd_removed(fd, fd_user);
    for (Async *a : done) {
        libusb_transfer *t = a->t;
        delete a;
        bool free_it = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (t->callback)
            t->callback(t);
        if (free_it)
            libusb_free_transfer(t);
    }
    return LIBUSB_SUCCESS;
}

EXPORT int libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}
