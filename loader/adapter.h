// Link module, the choice of adapter: which FT232R the link opens when several are plugged
// in, named by VORNAL_ADAPTER, the one setting the loader takes from its environment. Unset,
// the link opens the first adapter 0403:6001 that the USB layer lists. Set, it names one:
//   s:VID:PID:SERIAL  i:VID:PID[:INDEX]  libftdi's description strings, as libftdi parses them
//   d:BUS/DEVICE      bus and device number, decimal, up to 3 digits (as lsusb shows them)
//   BUS-PORT[.PORT]   a USB port path, as /sys/bus/usb/devices names it (1-1.4): stable
//                     across replugs, unlike the device number
// Results: 0 on success, -1 on failure; serial_adapter_open hands the library's result back.
#ifndef LOADER_ADAPTER_H
#define LOADER_ADAPTER_H

struct ftdi_context;

// Reads and checks VORNAL_ADAPTER, before anything touches an adapter: 0 when it is unset
// or well formed; -1 after printing one line that names the forms.
int serial_adapter_check(void);

// Opens the adapter that serial_adapter_check took, as ftdi_usb_open does (0, or the
// library's negative code with its error text in ctx). A port path with no adapter 0403:6001
// at it fails as the library fails for a device it does not find. With libftdi 1.x the close
// gives the adapter back to the kernel's serial driver.
int serial_adapter_open(struct ftdi_context *ctx);

#endif
