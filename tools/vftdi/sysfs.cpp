// What sysfs shows of the virtual adapters, for a program that reads /sys/bus/usb/devices
// with fopen (the loader, to find the adapter at a port path): a folder per adapter listed on
// the bus, named by its port path, with busnum, devnum, idVendor, idProduct, manufacturer,
// product and serial as the kernel writes them. Nothing else is there: the virtual bus is the
// program's only one. Paths elsewhere go to the C library's own fopen.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "bus.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace vftdi;

namespace
{

const char kRoot[] = "/sys/bus/usb/devices/";

// The file's text for "PORT/NAME": true when the adapter at PORT has it.
bool sysfs_text(const std::string &rest, std::string *text)
{
    size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return false;
    std::string port = rest.substr(0, slash), name = rest.substr(slash + 1);
    double t = now();
    for (Dev &d : devs) {
        if (!d.present || d.port != port || chip_gone(d, t))
            continue;
        char b[64];
        if (name == "busnum")
            snprintf(b, sizeof b, "%d\n", d.bus);
        else if (name == "devnum")
            snprintf(b, sizeof b, "%d\n", d.address);
        else if (name == "idVendor")
            snprintf(b, sizeof b, "%04x\n", ft232r::kVendor);
        else if (name == "idProduct")
            snprintf(b, sizeof b, "%04x\n", d.product);
        else if (name == "manufacturer")
            snprintf(b, sizeof b, "%s\n", ft232r::kManufacturer);
        else if (name == "product")
            snprintf(b, sizeof b, "%s\n", ft232r::kProductName);
        else if (name == "serial")
            snprintf(b, sizeof b, "%.62s\n", d.serial.c_str());
        else
            return false;
        *text = b;
        return true;
    }
    return false;
}

using Fopen = FILE *(*)(const char *, const char *);

FILE *sysfs_open(const char *path, const char *mode, Fopen real)
{
    if (strncmp(path, kRoot, sizeof kRoot - 1) != 0)
        return real(path, mode);
    std::string text;
    bool found;
    {
        Lock l;
        plug_if_idle(); // as a bus scan would see them
        found = sysfs_text(path + sizeof kRoot - 1, &text);
        log_line("usb", "sysfs %s%s", path + sizeof kRoot - 1, found ? "" : ": none");
    }
    if (!found) {
        errno = ENOENT;
        return nullptr;
    }
    if (mode[0] != 'r' || strchr(mode, '+')) {
        errno = EACCES; // the attributes are read-only
        return nullptr;
    }
    FILE *f = fmemopen(nullptr, text.size() + 1, "w+");
    if (f) {
        fputs(text.c_str(), f);
        rewind(f);
    }
    return f;
}

} // namespace

EXPORT FILE *fopen(const char *path, const char *mode)
{
    static Fopen real = (Fopen)dlsym(RTLD_NEXT, "fopen");
    return sysfs_open(path, mode, real);
}

EXPORT FILE *fopen64(const char *path, const char *mode)
{
    static Fopen real = (Fopen)dlsym(RTLD_NEXT, "fopen64");
    return sysfs_open(path, mode, real);
}
