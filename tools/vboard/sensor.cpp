// The simulated TMP275 and the firmware's I2C primitives over it (see sensor.h).
#include "sensor.h"

#include <math.h>
#include <stdlib.h>

#include "tmp275.h"

static const int sensor_addr = 0x90;

// The pointer register's values: which register a read returns.
enum { reg_temp = 0, reg_config = 1, reg_tlow = 2, reg_thigh = 3 };

// Power-up values but for the temperature: 25 C, limits 75 C and 80 C.
static uint8_t ptr, cfg;
static uint16_t temp = 0x1900, tlow = 0x4b00, thigh = 0x5000;
static int present = 1;

// The transaction: addressed by the last i2c_set_ctrl, in which direction, bytes moved.
static int addressed, reading, moved;

int sensor_parse(const char *text, uint16_t *reg)
{
    char *end;
    double v = strtod(text, &end);

    if (end == text || *end || !(v > -200 && v < 200))
        return -1;
    long n = lround(v * 16);
    if (n < -2048 || n > 2047)
        return -1;
    *reg = (uint16_t)((n & 0xfff) << 4);
    return 0;
}

void sensor_set(uint16_t reg)
{
    temp = reg & 0xfff0;
}

uint16_t sensor_get(void)
{
    return temp;
}

void sensor_attach(int p)
{
    present = p;
}

int sensor_attached(void)
{
    return present;
}

extern "C" {

int i2c_start(void)
{
    addressed = 0;
    return 0;
}

int i2c_set_ctrl(int addr, int rd)
{
    addressed = present && addr == sensor_addr;
    reading = rd;
    moved = 0;
    return addressed ? 0 : 1;
}

int i2c_write_byte(int b)
{
    if (!addressed || reading)
        return 1;
    if (moved++ == 0)
        ptr = (uint8_t)(b & 3);
    return 0;
}

int i2c_read_byte(int ack)
{
    (void)ack;
    if (!addressed || !reading)
        return 0xff;
    if (ptr == reg_config)
        return cfg;
    uint16_t v = ptr == reg_temp ? temp : ptr == reg_tlow ? tlow : thigh;
    return moved++ % 2 ? v & 0xff : v >> 8;
}

int i2c_stop(void)
{
    addressed = 0;
    return 0;
}
}
