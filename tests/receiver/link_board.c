// The least board there is, for the receiver's link test: a UART of three registers at a
// made-up address, so that the receiver links for a core with nothing around it.
#include "receiver.h"

#define UART ((volatile uint32_t *)0x40000000u) // data out, data in (bit 8: a byte), clock

unsigned board_rx(uint8_t *c)
{
    uint32_t d = UART[1];

    if (!(d & 0x100))
        return 0;
    *c = (uint8_t)d;
    return RX_DATA;
}

void board_tx(uint8_t c)
{
    UART[0] = c;
}

uint32_t board_clock_ms(void)
{
    return UART[2];
}

void board_idle(void) {}

int board_refuses(uint32_t addr, uint32_t size)
{
    return addr < 0x20000000u || size > 0x1000u ? RCV_NAK_RAM : 0;
}

void board_start(uint32_t addr, uint32_t size)
{
    ((void (*)(uint32_t, uint32_t))(uintptr_t)addr)(addr, size);
    for (;;)
        ;
}
