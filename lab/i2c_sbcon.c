// I2C master primitives for the TMP275 driver on the Versatile's SBCon: two open-drain
// lines driven bit by bit. Each primitive is the I2C step it names; results follow the
// driver's convention: 0 when the device acknowledged, -1 when it did not (an empty bus
// reads as all ones).
#include <stdint.h>

#include "tmp275.h"
#include "versatile.h"

// A real bus at 100 kHz waits 5 us between edges; QEMU's model takes them at once, and the
// loop keeps a real SBCon within the bus's timing on a core at a few hundred MHz.
static void line(uint32_t bit, int high)
{
    if (high)
        SBCON_SET = bit;
    else
        SBCON_CLEAR = bit;
    for (volatile int i = 0; i < 100; i++)
        ;
}

static int sda_in(void)
{
    return (SBCON_SET & SBCON_SDA) != 0;
}

// Eight bits out, most significant first, then the device's acknowledgement.
static int put(uint8_t b)
{
    int acked;

    for (int i = 7; i >= 0; i--) {
        line(SBCON_SDA, b >> i & 1);
        line(SBCON_SCL, 1);
        line(SBCON_SCL, 0);
    }
    line(SBCON_SDA, 1);
    line(SBCON_SCL, 1);
    acked = !sda_in();
    line(SBCON_SCL, 0);
    return acked ? 0 : -1;
}

int i2c_start(void)
{
    line(SBCON_SDA, 1);
    line(SBCON_SCL, 1);
    line(SBCON_SDA, 0);
    line(SBCON_SCL, 0);
    return 0;
}

int i2c_set_ctrl(int addr, int rd)
{
    return put((uint8_t)(addr | (rd ? 1 : 0)));
}

int i2c_write_byte(int b)
{
    return put((uint8_t)b);
}

// Eight bits in, then an acknowledgement when ack (the driver asks for one after each byte).
int i2c_read_byte(int ack)
{
    int v = 0;

    line(SBCON_SDA, 1);
    for (int i = 0; i < 8; i++) {
        line(SBCON_SCL, 1);
        v = v << 1 | sda_in();
        line(SBCON_SCL, 0);
    }
    line(SBCON_SDA, !ack);
    line(SBCON_SCL, 1);
    line(SBCON_SCL, 0);
    line(SBCON_SDA, 1);
    return v;
}

int i2c_stop(void)
{
    line(SBCON_SDA, 0);
    line(SBCON_SCL, 1);
    line(SBCON_SDA, 1);
    return 0;
}
