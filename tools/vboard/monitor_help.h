// What the monitor answers to `help`, CR LF line ends and all: the board sends it and the
// tests expect it, from this one place.
#pragma once

inline constexpr char monitor_help[] =
    "commands:\r\n"
    "  help              this list\r\n"
    "  md ADDR [LEN]     dump LEN bytes of the image from ADDR (hex; LEN 0x40 if left out)\r\n"
    "  sum               sum32 and CRC-32 of the image\r\n"
    "  temp              read the TMP275 through its driver, in C and F\r\n"
    "  temp set DEGREES  set the sensor's temperature in C (-128 to 127.9375)\r\n"
    "  temp off | on     take the sensor off the I2C bus, or put it back\r\n";
