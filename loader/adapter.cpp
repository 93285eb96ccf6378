// Link module, the choice of adapter: see adapter.h.
#include "adapter.h"

#include <errno.h>
#include <ftdi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The FT232R's USB ids: the adapter the link opens unless told otherwise.
#define FT232R_VENDOR 0x0403
#define FT232R_PRODUCT 0x6001

#define ADAPTER_ENV "VORNAL_ADAPTER"
#define SYSFS_USB "/sys/bus/usb/devices"
#define PORTS_MAX 7 // USB allows at most 7 tiers below the root hub's port

enum form { FORM_FIRST, FORM_LIBRARY, FORM_DEVICE, FORM_PORT };

static enum form form;
static const char *chosen;              // the value as set
static char device[sizeof "d:000/000"]; // d:BUS/DEVICE as both libraries match it

// d:BUS/DEVICE in three digits each: libftdi 0.20 compares the numbers as the folder names of
// /dev/bus/usb ("001/004"), 1.x as numbers, and both match this.
static void name_device(unsigned bus, unsigned dev)
{
    snprintf(device, sizeof device, "d:%03u/%03u", bus, dev);
}

// Up to 3 decimal digits: the count taken, 0 when there are none or more.
static int digits(const char *s, unsigned *v)
{
    int n = 0;

    *v = 0;
    while (s[n] >= '0' && s[n] <= '9' && n < 4)
        *v = *v * 10 + (unsigned)(s[n++] - '0');
    return n <= 3 ? n : 0;
}

// VID:PID after "s:" or "i:", as libftdi's ftdi_usb_open_string reads them (strtoul in any
// base, errno checked): 1 when the library takes the rest as its own.
static int library_ids(const char *s, char kind)
{
    char *end;

    errno = 0;
    strtoul(s, &end, 0);
    if (*end != ':' || end == s || errno != 0)
        return 0;
    s = end + 1;
    strtoul(s, &end, 0);
    if (end == s || errno != 0)
        return 0;
    if (kind == 's')
        return *end == ':'; // the rest is the serial number
    if (*end == 0)
        return 1;
    if (*end != ':')
        return 0;
    s = end + 1;
    strtoul(s, &end, 0);
    return *end == 0 && end != s && errno == 0;
}

// d:BUS/DEVICE, up to 3 digits each.
static int device_form(const char *s)
{
    unsigned bus, dev;
    int n = digits(s, &bus);

    if (n == 0 || s[n] != '/')
        return 0;
    s += n + 1;
    n = digits(s, &dev);
    if (n == 0 || s[n] != 0)
        return 0;
    name_device(bus, dev);
    return 1;
}

// BUS-PORT[.PORT]..., as sysfs names a device: numbers without leading zeros, so that the
// value is a folder name there and nothing else.
static int port_form(const char *s)
{
    unsigned v;
    int n = digits(s, &v), ports = 0;

    if (n == 0 || s[0] == '0' || s[n] != '-')
        return 0;
    do {
        s += n + 1;
        n = digits(s, &v);
        if (n == 0 || s[0] == '0' || ++ports > PORTS_MAX)
            return 0;
    } while (s[n] == '.');
    return s[n] == 0;
}

int serial_adapter_check(void)
{
    char shown[64];
    size_t i;

    chosen = getenv(ADAPTER_ENV);
    if (!chosen)
        return 0;
    if ((chosen[0] == 's' || chosen[0] == 'i') && chosen[1] == ':' &&
        library_ids(chosen + 2, chosen[0]))
        form = FORM_LIBRARY;
    else if (chosen[0] == 'd' && chosen[1] == ':' && device_form(chosen + 2))
        form = FORM_DEVICE;
    else if (port_form(chosen))
        form = FORM_PORT;
    else {
        // Outside input on the terminal: control bytes are shown as '?'.
        for (i = 0; i < sizeof shown - 1 && chosen[i]; i++)
            shown[i] = chosen[i] >= 0x20 && chosen[i] < 0x7f ? chosen[i] : '?';
        shown[i] = 0;
        printf(ADAPTER_ENV ": '%s%s' is not an adapter name (s:VID:PID:SERIAL, i:VID:PID[:INDEX], "
                           "d:BUS/DEVICE or a USB port path such as 1-1.4)\n",
               shown, chosen[i] ? "..." : "");
        return -1;
    }
    return 0;
}

// A number from the device's folder in sysfs: 0, or -1 when there is none.
static int sysfs_number(const char *port, const char *file, const char *format, unsigned *v)
{
    char path[sizeof SYSFS_USB + 64];
    FILE *f;
    int ok;

    snprintf(path, sizeof path, SYSFS_USB "/%s/%s", port, file);
    f = fopen(path, "r");
    if (!f)
        return -1;
    ok = fscanf(f, format, v) == 1;
    fclose(f);
    return ok ? 0 : -1;
}

// The d: name of the FT232R at a port path. Bus 0 holds no device (the kernel numbers
// buses and devices from 1): with nothing there, the library scans and finds nothing.
static void port_device(const char *port)
{
    unsigned vendor, product, bus, dev;

    if (sysfs_number(port, "idVendor", "%x", &vendor) != 0 ||
        sysfs_number(port, "idProduct", "%x", &product) != 0 ||
        sysfs_number(port, "busnum", "%u", &bus) != 0 ||
        sysfs_number(port, "devnum", "%u", &dev) != 0 || vendor != FT232R_VENDOR ||
        product != FT232R_PRODUCT || bus > 999 || dev > 999)
        bus = dev = 0;
    name_device(bus, dev);
}

int serial_adapter_open(struct ftdi_context *ctx)
{
#ifdef LOADER_LIBFTDI1
    // libusb detaches ftdi_sio at the claim and binds it again at the release.
    ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
#endif
    switch (form) {
    case FORM_FIRST:
        return ftdi_usb_open(ctx, FT232R_VENDOR, FT232R_PRODUCT);
    case FORM_PORT:
        port_device(chosen);
        return ftdi_usb_open_string(ctx, device);
    case FORM_DEVICE:
        return ftdi_usb_open_string(ctx, device);
    default:
        return ftdi_usb_open_string(ctx, chosen);
    }
}
