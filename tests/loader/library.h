// The library's own codes and texts that reach the loader's output, per libftdi version
// (LOADER_LIBFTDI1 is defined for 1.x): "<code> (<text>)" of the open and baud rate
// failures, and the code of a write that the unplugged adapter refused.
#pragma once

struct LibraryTexts {
    const char *not_found, *bus_scan, *open, *claim, *reset, *first_baud; // ftdi_usb_open
    const char *silly_baud, *unsupported_baud;                            // ftdi_set_baudrate
    int write_unplugged;                                                  // ftdi_write_data
    bool write_unplugged_short; // or the short count of the piece in flight, 0 included
};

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
};

// The bus scan is libusb_get_device_list; every failed write transfer is -1.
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
};

#ifdef LOADER_LIBFTDI1
constexpr const LibraryTexts &lib = libftdi1;
#else
constexpr const LibraryTexts &lib = libftdi0;
#endif
