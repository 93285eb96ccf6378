// Simulated I2C bus for the TMP275 driver tests: the five firmware primitives, backed by a
// small TMP275 model at address byte 0x90, recording every call with its arguments and result.
// Freestanding (no library at all), so the same model runs on the host and on the target.
#ifndef TMP275_SIM_BUS_H
#define TMP275_SIM_BUS_H

#include <stdint.h>

// What the bus and the sensor do; sim_reset() sets every field to its power-on value.
struct sim_config {
    int absent;     // no device at 0x90: nothing is acknowledged, reads see 0xff
    int nak_addr_w; // non-zero: status of the write-direction addressing instead of an ack
    int nak_ptr;    // non-zero: status of the pointer byte; the pointer keeps its old value
    int nak_addr_r; // non-zero: status of the read-direction addressing
    int read_junk;  // ORed into every i2c_read_byte result (a primitive breaking its range)
};

// The register numbers of the pointer's low two bits (sim_reg_bits); the configuration
// register is the one-byte one.
enum {
    sim_reg_temp = 0,
    sim_reg_config = 1,
    sim_reg_tlow = 2,
    sim_reg_thigh = 3,
    sim_reg_bits = 3
};

// The sensor's registers; the pointer selects one by its low two bits.
struct sim_regs {
    uint8_t ptr;
    uint8_t cfg;
    uint16_t temp, tlow, thigh;
};

extern sim_config sim_cfg;
extern sim_regs sim_dev;

// Empties the log, acknowledges everything, and powers the sensor up: pointer 0, temperature
// 0x1910 (25.0625 C), configuration 0, limits 75 C and 80 C.
void sim_reset(void);

// Loads v into the register that pointer value reg selects (its low byte for the configuration).
void sim_load(uint8_t reg, uint16_t v);

// Every call so far, oldest first, separated by blanks: "start", "ctrl(0x90,0)=0",
// "write(0x03)=0", "read(1)=0xe7", "stop", and print("...") with \n and other controls escaped.
const char *sim_log(void);

// Calls that no sound master makes (addressing outside a transaction, data in the wrong
// direction, data bytes after the pointer, a stop with no start) and log overflows.
int sim_violations(void);

// 1 while a transaction is open (a start seen and no stop since).
int sim_in_transaction(void);

// The console print of the test program hands each text here.
void sim_print(const char *text);

#endif
