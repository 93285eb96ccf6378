// Download receiver: the board's side of the loader's download handshake, for QEMU's MIPS
// Malta board (a bare-metal ELF started with -kernel; COM1 is the line).
//
//   1. Wait for the 16-byte request: 'D' 'L', load address (big-endian), 0xAA, size
//      (big-endian), 0xAA 0xAA 0xAA 0xAA, type 0x43. Other bytes are skipped.
//   2. Refuse what cannot be run: answer 'N' 'A' 'K' and a reason (lab.h) and wait again.
//   3. Answer 'A' 'C' 'K' NUL, store exactly size bytes at the address, and jump there with
//      a0 = address and a1 = size.
//
// The loader sends the image right after the answer, with no header, checksum or pacing:
// nothing here may lose a byte. The line's flow control is the UART itself (QEMU's 16550
// takes from the host only what it can hold), so the loop below just has to keep up.
#include <stdint.h>

#include "lab.h"
#include "malta.h"

extern char __image_start[], __image_end[]; // this program, stack included (receiver.ld)

#define KSEG_MASK 0x1fffffffu
#define RAM_MAX 0x10000000u // Malta maps at most 256 MiB of RAM low

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Reads until the last 16 bytes have the request's fixed bytes. Sliding over the stream
// one byte at a time finds a request after noise or after a request cut short.
static void get_request(uint8_t r[16])
{
    for (;;) {
        for (int i = 0; i < 15; i++)
            r[i] = r[i + 1];
        r[15] = uart_getc();
        if (r[0] == 'D' && r[1] == 'L' && r[6] == 0xaa && r[11] == 0xaa && r[12] == 0xaa &&
            r[13] == 0xaa && r[14] == 0xaa)
            return;
    }
}

// 0 when [addr, addr + size) can be written and started, else the reason to refuse.
static int check(uint32_t addr, uint32_t size, uint8_t type, uint32_t ram)
{
    uint32_t lo = addr & KSEG_MASK;
    uint32_t self_lo = (uint32_t)__image_start & KSEG_MASK;
    uint32_t self_hi = (uint32_t)__image_end & KSEG_MASK;

    if (type != 0x43)
        return LAB_NAK_TYPE;
    if (size == 0 || (addr & 3))
        return LAB_NAK_SHAPE;
    // KSEG0 (cached) and KSEG1 (uncached) both map the low 512 MiB onto physical memory.
    if (addr < 0x80000000u || addr >= 0xc0000000u || lo >= ram || size > ram - lo)
        return LAB_NAK_RAM;
    if (lo < self_hi && self_lo < lo + size) // no overflow: lo + size <= ram
        return LAB_NAK_SELF;
    return 0;
}

static void answer(const char a[4])
{
    for (int i = 0; i < 4; i++)
        uart_putc((uint8_t)a[i]);
}

// New code must reach instruction fetch: write back and invalidate each cache line over it
// (MIPS32r2 SYNCI; rdhwr $1 gives the line step, 0 when there is no cache to keep).
// QEMU's boot code leaves KSEG0 uncached, but a board running with caches needs this.
static void sync_icache(uint32_t addr, uint32_t size)
{
    uint32_t step;

    __asm__ volatile("rdhwr %0, $1" : "=r"(step));
    if (step)
        for (uint32_t p = addr & -step; p < addr + size; p += step)
            __asm__ volatile("synci 0(%0)" : : "r"(p) : "memory");
    __asm__ volatile("sync" : : : "memory");
}

// QEMU's Malta boot code passes the RAM size in a3, as YAMON does.
void main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t ram)
{
    uint8_t r[16] = {0};

    (void)a0, (void)a1, (void)a2;
    if (ram == 0 || ram > RAM_MAX)
        ram = RAM_MAX;
    uart_init();
    for (;;) {
        get_request(r);
        uint32_t addr = be32(r + 2), size = be32(r + 7);
        int why = check(addr, size, r[15], ram);
        if (why) {
            answer((const char[4]){'N', 'A', 'K', (char)why});
            continue; // the next byte slides this request out of the window
        }
        // The host waits for the answer before it sends the image, so the FIFO (faster
        // than one byte at a time) can go on now without losing anything.
        uart_fifo_on();
        answer("ACK");
        volatile uint8_t *p = (volatile uint8_t *)addr;
        for (uint32_t n = size; n; n--)
            *p++ = uart_getc();
        sync_icache(addr, size);
        cpu_boot_exceptions();
        // jr.hb: the jump also clears the instruction hazards that SYNCI leaves.
        register uint32_t ja0 __asm__("$4") = addr;
        register uint32_t ja1 __asm__("$5") = size;
        __asm__ volatile("jr.hb %0" : : "r"(ja0), "r"(ja1) : "memory");
        __builtin_unreachable();
    }
}
