// The libusb 1.0 calls that libftdi 1.x makes, answered by the same virtual FT232R adapters:
// each call is carried out by the libusb 0.1 calls of usb.cpp, built into the same library,
// so the chip, the faults, the settings and the log are those of libvftdi.so.
// Results follow libusb 1.0 on Linux: 0 or a count on success, a LIBUSB_ERROR_* code on
// failure, with errno left as the failing system call left it (libftdi reads it after the
// kernel driver detach).
#include <errno.h>
#include <libusb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <usb.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "chip.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace vftdi;

struct libusb_context {
    int unused;
};

// One per adapter, for the life of the library: references are not counted.
struct libusb_device {
    struct usb_device *u; // its libusb 0.1 device
    int n;                // 1 or 2, as in the log
};

struct libusb_device_handle {
    usb_dev_handle *h;
    libusb_device *dev;
    bool closed;
};

namespace
{

libusb_device adapters[2];

// Handles are never freed: a signal handler may still call on one that the program closed.
std::vector<libusb_device_handle *> *handles = new std::vector<libusb_device_handle *>;

// A submitted transfer waits here until the program handles events.
struct Pending {
    libusb_transfer *t;
    bool cancelled;
};
std::deque<Pending> *pending = new std::deque<Pending>;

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

enum libusb_transfer_status transfer_status(int r)
{
    switch (r) {
    case 0:
        return LIBUSB_TRANSFER_COMPLETED;
    case LIBUSB_ERROR_TIMEOUT:
        return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_NO_DEVICE:
        return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_PIPE:
        return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_OVERFLOW:
        return LIBUSB_TRANSFER_OVERFLOW;
    default:
        return LIBUSB_TRANSFER_ERROR;
    }
}

void finish(libusb_transfer *t, enum libusb_transfer_status status)
{
    t->status = status;
    bool free_it = t->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
    if (t->callback)
        t->callback(t);
    if (free_it)
        libusb_free_transfer(t);
}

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
    libusb_device **l = (libusb_device **)calloc(3, sizeof *l);
    if (!l)
        return LIBUSB_ERROR_NO_MEM;
    ssize_t n = 0;
    for (struct usb_device *u = usb_get_busses()->devices; u && n < 2; u = u->next) {
        int i = u->devnum - 2; // the adapters sit at addresses 2 and 3
        if (i < 0 || i > 1)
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

EXPORT uint8_t libusb_get_bus_number(libusb_device *)
{
    return 1;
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

EXPORT int libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    usb_dev_handle *h = usb_open(dev->u);
    if (!h)
        return code(-errno);
    libusb_device_handle *dh = new libusb_device_handle{h, dev, false};
    handles->push_back(dh);
    *handle = dh;
    return LIBUSB_SUCCESS;
}

EXPORT void libusb_close(libusb_device_handle *dh)
{
    if (!dh || dh->closed)
        return;
    dh->closed = true;
    usb_close(dh->h); // libusb 1.0 reports nothing of a failing close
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
    return result(usb_release_interface(dh->h, interface));
}

EXPORT int libusb_detach_kernel_driver(libusb_device_handle *dh, int interface)
{
    return result(usb_detach_kernel_driver_np(dh->h, interface));
}

// No kernel driver ever holds a virtual adapter: there is nothing to detach or reattach.
EXPORT int libusb_set_auto_detach_kernel_driver(libusb_device_handle *, int)
{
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

// Asynchronous transfers: a submitted bulk transfer waits until the program handles events,
// and then runs to its end, in the order of submission.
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
    libusb_device_handle *dh = t->dev_handle;
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    Lock l;
    if (dh->closed || chip_gone(chip(dh), now()))
        return LIBUSB_ERROR_NO_DEVICE;
    for (const Pending &p : *pending)
        if (p.t == t)
            return LIBUSB_ERROR_BUSY;
    t->actual_length = 0;
    pending->push_back({t, false});
    return LIBUSB_SUCCESS;
}

EXPORT int libusb_cancel_transfer(struct libusb_transfer *t)
{
    Lock l;
    for (Pending &p : *pending)
        if (p.t == t && !p.cancelled) {
            p.cancelled = true;
            return LIBUSB_SUCCESS;
        }
    return LIBUSB_ERROR_NOT_FOUND;
}

// Runs the transfers submitted before the call, until *completed is set; with none waiting,
// it waits out tv.
EXPORT int libusb_handle_events_timeout_completed(libusb_context *, struct timeval *tv,
                                                  int *completed)
{
    size_t n;
    {
        Lock l;
        n = pending->size();
    }
    if (n == 0) {
        if (tv && (tv->tv_sec > 0 || tv->tv_usec > 0)) {
            timespec ts{tv->tv_sec, tv->tv_usec * 1000};
            nanosleep(&ts, nullptr);
        }
        return LIBUSB_SUCCESS;
    }
    for (size_t i = 0; i < n && !(completed && *completed); i++) {
        Pending p;
        {
            Lock l;
            if (pending->empty())
                break;
            p = pending->front();
            pending->pop_front();
        }
        libusb_transfer *t = p.t;
        if (p.cancelled) {
            finish(t, LIBUSB_TRANSFER_CANCELLED);
            continue;
        }
        int r = libusb_bulk_transfer(t->dev_handle, t->endpoint, t->buffer, t->length,
                                     &t->actual_length, t->timeout);
        finish(t, transfer_status(r));
    }
    return LIBUSB_SUCCESS;
}

EXPORT int libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}
