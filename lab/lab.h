// The emulated lab board: what its firmware and the tests share, so that each text and code
// is written once. C, for the firmware and the host tests alike. The application's printf
// turns every "\n" into CR LF on the line.
#ifndef LAB_H
#define LAB_H

#include "receiver.h" // the receiver's answer codes and lines

// The application's console.
#define LAB_BANNER "\nlab board: image of %u bytes at 0x%08x, sum32 0x%08x\n"
#define LAB_PROMPT "lab> "
#define LAB_HELP                                                                                   \
    "commands:\n"                                                                                  \
    "  temp              read the TMP275, in Celsius and Fahrenheit\n"                             \
    "  echo              check that the sensor answers on the I2C bus\n"                           \
    "  reg N             read sensor register N (0 temperature, 1 configuration,\n"                \
    "                    2 low limit, 3 high limit)\n"                                             \
    "  res 9|10|11|12    set the conversion resolution in bits\n"                                  \
    "  help              this list\n"
#define LAB_TEMP "temp: %s%u.%04u C, %s%u.%04u F (register 0x%04x)\n"
#define LAB_REG "reg %u: 0x%04x\n"
#define LAB_RES "res: %u bits (configuration 0x%02x)\n"
#define LAB_RES_FAILED "res: the sensor refused the configuration\n"
#define LAB_USAGE_REG "usage: reg N (0 to 255, decimal or 0x hex)\n"
#define LAB_USAGE_RES "usage: res 9|10|11|12\n"
#define LAB_UNKNOWN "unknown command \"%s\"; type help\n"

// For the host side: QEMU's socket serial port drops what it has not read when the line
// closes, so the virtual adapter in front of it waits for the read (scripts/lab.sh too).
#define LAB_ADAPTER_ENV "VFTDI_CLOSE_AFTER_READ=1"

#endif
