// The download receiver on the lab board (QEMU's MIPS Malta, a bare-metal ELF started with
// -kernel): the board functions of receiver.h on COM1, CP0 Count and the board's memory map,
// and main. What a firmware author writes for a board of their own, by this example.
#include <stdint.h>

#include "malta.h"
#include "receiver.h"
#include "watch.h"

_Static_assert(RX_DATA == LSR_DR && (RX_ERRORS) == LSR_ERRORS, "board_rx hands on the LSR");

extern char __image_start[], __image_end[]; // this program, stack included (receiver.ld)

#define KSEG_MASK 0x1fffffffu
#define RAM_MAX 0x10000000u // Malta maps at most 256 MiB of RAM low

static uint32_t ram; // bytes, from the boot code

unsigned board_rx(uint8_t *c)
{
    unsigned st = uart_take(c);

    watch_rx(st);
#ifdef LAB_RX_DELAY_US
    // A deliberately slow receiver, for the lab's tests only: it spends that long on every
    // byte, as a loop with too much work per byte would.
    if (st & RX_DATA) {
        uint32_t t0 = cpu_count();
        while (cpu_count() - t0 < LAB_RX_DELAY_US * (COUNT_MS / 1000))
            ;
    }
#endif
    // Under the lab's QEMU a UART read costs the host far more than the instruction it
    // counts as, so an empty poll spins about 4 us (cheap to emulate) before it returns:
    // the FIFO's 16 bytes cover that at every rate up to 3000000 baud.
    if (!st)
        for (int i = 0; i < 32; i++)
            __asm__ volatile("nop");
    return st;
}

void board_tx(uint8_t c)
{
    uart_putc(c);
}

// CP0 Count wraps every 27 s: milliseconds are counted on from the ticks between readings,
// which the receiver takes far more often than that while it times anything.
uint32_t board_clock_ms(void)
{
    static uint32_t last, ticks, ms;
    uint32_t now = cpu_count();

    ticks += now - last;
    last = now;
    ms += ticks / COUNT_MS;
    ticks %= COUNT_MS;
    return ms;
}

// The lab's own idle nap, so that a waiting board costs the host little CPU (see malta.h).
void board_idle(void)
{
    watch_idle();
    uart_nap(10);
}

// KSEG0 (cached) and KSEG1 (uncached) both map the low 512 MiB onto physical memory.
int board_refuses(uint32_t addr, uint32_t size)
{
    uint32_t lo = addr & KSEG_MASK;
    uint32_t self_lo = (uint32_t)__image_start & KSEG_MASK;
    uint32_t self_hi = (uint32_t)__image_end & KSEG_MASK;

    if (addr < 0x80000000u || addr >= 0xc0000000u || lo >= ram || size > ram - lo)
        return RCV_NAK_RAM;
    if (lo < self_hi && self_lo < lo + size) // no overflow: lo + size <= ram
        return RCV_NAK_SELF;
    return 0;
}

// New code must reach instruction fetch: write back and invalidate each cache line over it
// (MIPS32r2 SYNCI; rdhwr $1 gives the line step, 0 when there is no cache to keep). QEMU's
// boot code leaves KSEG0 uncached, but a board running with caches needs this. Then the
// exception set-up as the boot left it, and jr.hb, which also clears the hazards SYNCI leaves.
void board_start(uint32_t addr, uint32_t size)
{
    uint32_t step;

    watch_start(addr, size);
    __asm__ volatile("rdhwr %0, $1" : "=r"(step));
    if (step)
        for (uint32_t p = addr & -step; p < addr + size; p += step)
            __asm__ volatile("synci 0(%0)" : : "r"(p) : "memory");
    __asm__ volatile("sync" : : : "memory");
    cpu_boot_exceptions();
    register uint32_t a0 __asm__("$4") = addr;
    register uint32_t a1 __asm__("$5") = size;
    __asm__ volatile("jr.hb %0" : : "r"(a0), "r"(a1) : "memory");
    __builtin_unreachable();
}

// QEMU's Malta boot code passes the RAM size in a3, as YAMON does.
void main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3)
{
    (void)a0, (void)a1, (void)a2;
    ram = a3 == 0 || a3 > RAM_MAX ? RAM_MAX : a3;
    uart_init();
    pic_init();
    receiver_run();
}
