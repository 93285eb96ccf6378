// The FT232R's own encodings of its vendor requests, as the chip reads them: shared by the
// virtual adapter (tools/vftdi) and the USB gadget (tools/ft232r-gadget).
#pragma once

#include <algorithm>

namespace ft232r
{

// SIO_SET_BAUDRATE: a 14-bit divisor of 3 MHz with a fraction in eighths (the 3-bit code
// split over value and index); divisors 0 and 1 are the 3 and 2 MBd special cases.
inline double decode_baud(int value, int index)
{
    static const int eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7}; // codes 0-7: 0, 1/2, 1/4, 1/8, ...
    int whole = value & 0x3fff;
    int code = ((value >> 14) & 3) | ((index & 1) << 2);
    if (code == 0 && whole == 0)
        return 3000000;
    if (code == 0 && whole == 1)
        return 2000000;
    return std::min(3000000.0, 24000000.0 / (whole * 8 + eighths[code]));
}

// SIO_SET_DATA: the bits of one frame on the line (start, data, parity, stop).
inline double decode_frame_bits(int value)
{
    int bits = value & 0xff;
    int parity = (value >> 8) & 7;
    int stop = (value >> 11) & 3;
    return 1 + bits + (parity ? 1 : 0) + (stop == 0 ? 1 : stop == 1 ? 1.5 : 2);
}

} // namespace ft232r
