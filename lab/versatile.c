// The download receiver on the lab's ARM board (QEMU's Versatile/PB, an ARM926EJ-S, a
// bare-metal ELF started with -kernel): the board functions of receiver.h on UART0 (a PL011),
// the SP804 timer and the board's memory map, and main. The Malta's glue (malta.c) for a
// second core and UART, by the same pattern.
#include <stdint.h>

#include "receiver.h"
#include "versatile.h"
#include "watch.h"

extern char __image_start[], __image_end[]; // this program, stack included (receiver.ld)

static uint32_t ram; // bytes, from the build (QEMU passes no size to a bare ELF)

unsigned board_rx(uint8_t *c)
{
    unsigned st = uart_take(c);

    watch_rx(st);
    return st;
}

void board_tx(uint8_t c)
{
    uart_putc(c);
}

// The SP804 counts microseconds down and wraps every 71 minutes: milliseconds are counted
// on from the ticks between readings by subtraction, since the core has no divider.
uint32_t board_clock_ms(void)
{
    static uint32_t last, ticks, ms;
    uint32_t now = TIMER_VALUE;

    ticks += last - now;
    last = now;
    while (ticks >= 1000)
        ticks -= 1000, ms++;
    return ms;
}

void board_idle(void)
{
    watch_idle();
    uart_nap();
}

// RAM from address 0, the receiver's own range excluded.
int board_refuses(uint32_t addr, uint32_t size)
{
    uint32_t self_lo = (uint32_t)__image_start, self_hi = (uint32_t)__image_end;

    if (addr >= ram || size > ram - addr)
        return RCV_NAK_RAM;
    if (addr < self_hi && self_lo < addr + size)
        return RCV_NAK_SELF;
    return 0;
}

// New code must reach instruction fetch: the ARM926's data cache written back and cleared
// (test, clean and invalidate until done), its write buffer drained, its instruction cache
// invalidated. QEMU's boot leaves the caches off; a board running with them needs this. The
// core has no branch predictor to clear.
void board_start(uint32_t addr, uint32_t size)
{
    watch_start(addr, size);
    __asm__ volatile("1: mrc p15, 0, APSR_nzcv, c7, c14, 3\n\t"
                     "bne 1b\n\t"
                     "mcr p15, 0, %0, c7, c10, 4\n\t"
                     "mcr p15, 0, %0, c7, c5, 0"
                     :
                     : "r"(0)
                     : "memory", "cc");
    ((void (*)(uint32_t, uint32_t))addr)(addr, size);
    __builtin_unreachable();
}

int main(void)
{
    ram = LAB_RAM_MB << 20;
    TIMER_LOAD = 0xffffffffu;
    TIMER_CTRL = TIMER_FREE;
    uart_init();
    receiver_run();
}
