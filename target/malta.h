// QEMU's MIPS Malta board as the lab firmware uses it: the PIIX4's ISA I/O ports through
// KSEG1 (uncached), and COM1, its 16550 UART, polled with interrupts off.
#ifndef MALTA_H
#define MALTA_H

#include <stdint.h>

// ISA I/O port P of the PIIX4 (PCI I/O space at physical 0x18000000).
#define MALTA_IO(p) (*(volatile uint8_t *)(0xb8000000u + (p)))

#define COM1 0x3f8
#define UART_RBR MALTA_IO(COM1 + 0) // receive buffer (LCR.DLAB = 0)
#define UART_THR MALTA_IO(COM1 + 0) // transmit holding
#define UART_DLL MALTA_IO(COM1 + 0) // divisor, low byte (LCR.DLAB = 1)
#define UART_DLM MALTA_IO(COM1 + 1) // divisor, high byte
#define UART_FCR MALTA_IO(COM1 + 2)
#define UART_LCR MALTA_IO(COM1 + 3)
#define UART_MCR MALTA_IO(COM1 + 4)
#define UART_LSR MALTA_IO(COM1 + 5)
#define LSR_DR 0x01   // a received byte waits
#define LSR_THRE 0x20 // room to transmit

// 8N1, DTR and RTS on. The divisor is for 115200 baud from the 1.8432 MHz clock; QEMU's
// socket line carries any rate, a real line must match the loader's -b. The FIFO is left
// off here: turning it on flushes it (see uart_fifo_on).
static inline void uart_init(void)
{
    UART_LCR = 0x83;
    UART_DLL = 1;
    UART_DLM = 0;
    UART_LCR = 0x03;
    UART_MCR = 0x03;
}

// Turns the 16-byte receive FIFO on, its trigger level at 14 bytes. Changing the enable bit
// empties the FIFO, so call it only while the host is sending nothing, e.g. between a
// request and its answer. The trigger level means nothing to a polling loop, but QEMU takes
// from the host at most that many bytes at once: at 1 the line ran at about 19 KB/s.
static inline void uart_fifo_on(void)
{
    UART_FCR = 0xc1;
}

static inline int uart_ready(void)
{
    return UART_LSR & LSR_DR;
}

// start.S: a nap of about `ticks` of CP0 Count (WAIT until the timer interrupt), and the
// boot's exception set-up put back before another program is started.
void cpu_idle(uint32_t ticks);
void cpu_boot_exceptions(void);

static inline uint32_t cpu_count(void)
{
    uint32_t c;
    __asm__ volatile("mfc0 %0, $9" : "=r"(c));
    return c;
}

#define COUNT_MS 160000u // CP0 Count ticks in about a millisecond under QEMU

// Spins while bytes come (an image in flight: QEMU hands them over 14 at a time), then naps
// in 1 ms steps once the line has been quiet for a few, so an idle board costs the host
// almost no CPU; a byte then waits at most a nap.
static inline uint8_t uart_getc(void)
{
    if (!uart_ready()) { // Count only when waiting: reading it costs time under QEMU
        uint32_t t0 = cpu_count();
        while (!uart_ready())
            if (cpu_count() - t0 > 3 * COUNT_MS)
                cpu_idle(COUNT_MS);
    }
    return UART_RBR;
}

static inline void uart_putc(uint8_t c)
{
    while (!(UART_LSR & LSR_THRE))
        ;
    UART_THR = c;
}

#endif
