// The library's own codes and texts that reach the loader's output, per libftdi version
// (LOADER_LIBFTDI1 is defined for 1.x): "<code> (<text>)" of the open and baud rate
// failures, the codes of a write that the unplugged adapter refused or that timed out, and
// the rates the library refuses for the FT232R. The loader's own texts are in texts.h.
#pragma once

struct RateRange {
    int lo, hi; // both included
};

struct LibraryTexts {
    const char *not_found, *bus_scan, *open, *claim, *reset, *first_baud; // ftdi_usb_open
    const char *silly_baud, *unsupported_baud;                            // ftdi_set_baudrate
    int write_unplugged;                                                  // ftdi_write_data
    bool write_unplugged_short; // or the short count of the piece in flight, 0 included
    int write_timeout;          // ftdi_write_data when a transfer ran into its time limit
    // The open's other faults of the virtual adapter (VFTDI_FAULT devices, perm, close); a
    // null close: that library's open cannot fail at the close.
    const char *devices, *perm, *close;
    // The open when the virtual adapter goes right after the library first opened it
    // (VFTDI_UNPLUG_AFTER_MS=0).
    const char *unplugged_at_open;
    const char *later_baud; // ftdi_set_baudrate refused by the chip after the open
    // Positive rates that are more than 5 % from any the chip makes, found by trying every
    // rate up to 3400000 on the library over the virtual adapter.
    RateRange unsupported_rates[4];
    // The loader's close gives the adapter back to the kernel's serial driver (libftdi 1.x's
    // reattach mode; 0.20 has none).
    bool gives_back_tty;
};

#define FTDI_PERM_TEXT "-8 (inappropriate permissions on device!)"
#define FTDI_LATER_BAUD_TEXT "-2 (Setting new baudrate failed)"

// Whether r is what ftdi_write_data of a piece of piece_len bytes gives when the adapter is
// unplugged during it (the loader shows it as "failed (r)").
inline bool unplugged_write(const LibraryTexts &l, int r, int piece_len)
{
    return r == l.write_unplugged || (l.write_unplugged_short && r >= 0 && r < piece_len);
}

#define FTDI_CLAIM_TEXT                                                                            \
    "unable to claim usb device. Make sure the default FTDI driver is not in use"
#define FTDI_UNSUPPORTED_TEXT                                                                      \
    "Unsupported baudrate. Note: bitbang baudrates are automatically multiplied by 4"

constexpr LibraryTexts libftdi0 = {
    "-3 (device not found)",
    "-1 (usb_find_busses() failed)",
    "-4 (usb_open() failed)",
    "-5 (" FTDI_CLAIM_TEXT ")",
    "-6 (ftdi_usb_reset failed)",
    "-7 (set baudrate failed)",
    "-1 (Silly baudrate <= 0.)",
    "-1 (" FTDI_UNSUPPORTED_TEXT ")",
    -19,  // the next piece's -ENODEV, unchanged
    true, // libusb 0.1 hands on the count of the transfer in flight
    -110, // -ETIMEDOUT, unchanged
    "-2 (usb_find_devices() failed)",
    FTDI_PERM_TEXT,
    "-10 (unable to close device)",
    "-4 (usb_open() failed)", // the open after the probe finds it gone
    FTDI_LATER_BAUD_TEXT,
    {{1, 174}, {1575001, 2000000}, {2100001, 2857142}, {3150001, 0x7fffffff}},
    false,
};

// The bus scan is libusb_get_device_list; every failed write transfer is -1; libusb_close
// returns nothing. Divisor 1 (2 MBd) is made, and nothing between 2.1 and 3 MBd.
constexpr LibraryTexts libftdi1 = {
    "-3 (device not found)",
    "-12 (libusb_get_device_list() failed)",
    "-4 (usb_open() failed)",
    "-5 (" FTDI_CLAIM_TEXT ")",
    "-6 (ftdi_usb_reset failed)",
    "-7 (set baudrate failed)",
    "-1 (Silly baudrate <= 0.)",
    "-1 (" FTDI_UNSUPPORTED_TEXT ")",
    -1,
    false,
    -1,
    "-12 (libusb_get_device_list() failed)",
    // The loader opens in the reattach mode, where the library does not look at the
    // detach's errno: a claim refused for want of permission reads as a busy one.
    "-5 (" FTDI_CLAIM_TEXT ")",
    nullptr,
    "-4 (libusb_open() failed)", // the open after the probe finds it gone
    FTDI_LATER_BAUD_TEXT,
    {{1, 174}, {1575001, 1999999}, {2100001, 2999999}, {3150001, 0x7fffffff}},
    true,
};

#ifdef LOADER_LIBFTDI1
inline constexpr const LibraryTexts &lib = libftdi1;
#else
inline constexpr const LibraryTexts &lib = libftdi0;
#endif

// A positive rate the library refuses as unsupported.
constexpr bool rate_unsupported(const LibraryTexts &l, int rate)
{
    for (const RateRange &r : l.unsupported_rates)
        if (rate >= r.lo && rate <= r.hi)
            return true;
    return false;
}
