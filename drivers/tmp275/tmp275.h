// TMP275 driver: one TI TMP275 temperature sensor at address byte 0x90 on the firmware's I2C
// bus. It owns nothing: every bus call is one whole transaction from start to stop, and the
// conversions only write the caller's record. Integer arithmetic only; no data of its own.
// Results: tmp275_read gives the reading, tmp275_echo 0 or the addressing status, the
// conversions always 0. Link trouble is reported by one console line through printf.
#ifndef TMP275_H
#define TMP275_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A temperature as sign and magnitude: i + f / 10000 degrees, negative when s is non-zero.
typedef struct tmp275_tp_s {
    uint8_t u;  // unit: 'c' or 'f'
    uint8_t s;  // 0 at or above zero; 0x80 in a Celsius record, 1 in a Fahrenheit one below
    uint16_t i; // whole degrees
    uint16_t f; // ten-thousandths of a degree, 0 to 9999
} tmp275_tp_t;

// Reads register reg (0 temperature, 1 configuration, 2 low limit, 3 high limit; not
// checked): one byte for reg 1, else two, high byte first. The transaction always runs to
// its stop; a refused address or pointer byte prints "tmp275: [read] i2c link error\n" once,
// after the stop, and the assembled value is still returned.
uint16_t tmp275_read(uint8_t reg);

// Addresses the sensor for writing and stops. Prints whether it answered; returns 0 when it
// did, else the addressing status unchanged.
int tmp275_echo(void);

// The temperature reading tr0 (high byte), tr1 (low byte; bits 3 to 0 ignored) into *tp in
// degrees Celsius; f is a multiple of 625. Returns 0.
int tmp275_xtoc(uint8_t tr0, uint8_t tr1, tmp275_tp_t *tp);

// The same reading into *tp in degrees Fahrenheit, within 0.0009 degrees of the exact value:
// at or below it from 0 C up, at or above it below 0 C. Returns 0.
int tmp275_xtof(uint8_t tr0, uint8_t tr1, tmp275_tp_t *tp);

// Supplied by the firmware. Statuses are 0 when the device acknowledged, non-zero otherwise.
int i2c_start(void);                // start, or repeated start inside a transaction
int i2c_set_ctrl(int addr, int rd); // address byte and direction (0 write, 1 read): status
int i2c_write_byte(int b);          // one byte, 0 to 255: status
int i2c_read_byte(int ack);         // one byte received, 0 to 255; the driver passes 1
int i2c_stop(void);                 // stop, releasing the bus

#ifdef __cplusplus
}
#endif

#endif
