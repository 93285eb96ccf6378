// The board's simulated TMP275 at address byte 0x90 on its I2C bus, behind the firmware's
// i2c_* primitives that the real driver calls. It owns the sensor's registers (pointer,
// configuration, temperature, limits) and the state of the one bus transaction in progress.
// It converts at 12 bits, ignores register writes after the pointer, and reads 0xff (a
// released bus) from anything not addressed. Results: 0 or the value on success, -1 on failure.
#pragma once

#include <cstdint>

// Parses a temperature in degrees Celsius ("23.5", "-10.25") into the temperature register,
// rounded to the nearest sixteenth of a degree. Returns 0, or -1 for text that is not a
// number or a value the register cannot hold (below -128 or above 127.9375).
int sensor_parse(const char *text, uint16_t *reg);

void sensor_set(uint16_t reg); // loads the temperature register
uint16_t sensor_get(void);     // the temperature register as loaded

// Takes the sensor off the bus (present 0: it acknowledges nothing) or puts it back.
void sensor_attach(int present);
int sensor_attached(void);
