// QEMU's MIPS Malta board as the lab firmware uses it: the PIIX4's ISA I/O ports through
// KSEG1 (uncached), COM1 (its 16550 UART, polled), the master 8259 that brings COM1's
// interrupt to the CPU for the idle nap, and the CP0 clock. Inline helpers for the receiver's
// glue (malta.c) and the application alike.
#ifndef MALTA_H
#define MALTA_H

#include <stdint.h>

// ISA I/O port P of the PIIX4 (PCI I/O space at physical 0x18000000).
#define MALTA_IO(p) (*(volatile uint8_t *)(0xb8000000u + (p)))

#define COM1 0x3f8
#define UART_RBR MALTA_IO(COM1 + 0) // receive buffer (LCR.DLAB = 0)
#define UART_THR MALTA_IO(COM1 + 0) // transmit holding
#define UART_DLL MALTA_IO(COM1 + 0) // divisor, low byte (LCR.DLAB = 1)
#define UART_IER MALTA_IO(COM1 + 1) // interrupt enable (LCR.DLAB = 0)
#define UART_DLM MALTA_IO(COM1 + 1) // divisor, high byte
#define UART_FCR MALTA_IO(COM1 + 2) // FIFO control (written)
#define UART_IIR MALTA_IO(COM1 + 2) // interrupt identification (read)
#define UART_LCR MALTA_IO(COM1 + 3)
#define UART_MCR MALTA_IO(COM1 + 4)
#define UART_LSR MALTA_IO(COM1 + 5)
#define LSR_DR 0x01     // a received byte waits
#define LSR_ERRORS 0x1e // overrun, parity, framing, break: cleared by reading LSR
#define LSR_THRE 0x20   // room to transmit
#define IER_RDI 0x01    // interrupt while received bytes wait
#define MCR_OUT2 0x08   // on a PC-style board, gates the UART's interrupt onto the ISA bus
#define IIR_FIFO 0xc0   // the FIFOs are on

#define PIC_CMD MALTA_IO(0x20) // the PIIX4's master 8259; its output is the CPU's IP2
#define PIC_DATA MALTA_IO(0x21)
#define PIC_COM1 0x10 // IR4

// Turns the 16-byte receive FIFO on, its trigger level at 14 bytes, unless it is on or a
// byte waits: changing the enable bit empties the FIFO, and the lab starts the board and the
// host at once, so a byte may already have come. Called again while the line is quiet
// (uart_nap). The trigger level means nothing to a polling loop, but Debian's QEMU takes
// from the host at most that many bytes at once.
static inline void uart_fifo_on(void)
{
    if (!(UART_IIR & IIR_FIFO) && !(UART_LSR & LSR_DR))
        UART_FCR = 0xc1;
}

// 8N1 with the divisor at 1: the fastest rate the UART's clock gives (1.8432 MHz on a Malta:
// 115200 baud; the lab's launcher sets the clock for the rate it is asked for, see
// qemu-malta.sh). A real board sets the divisor for the loader's -b. DTR and RTS on, and
// the FIFO (uart_fifo_on).
static inline void uart_init(void)
{
    UART_LCR = 0x83;
    UART_DLL = 1;
    UART_DLM = 0;
    UART_LCR = 0x03;
    UART_IER = 0;
    UART_MCR = 0x03 | MCR_OUT2;
    uart_fifo_on();
}

// Takes a waiting byte into *c: the LSR's low five bits as they were (the receiver's RX_*
// bits), 0 when nothing waits and no error was seen.
static inline unsigned uart_take(uint8_t *c)
{
    unsigned lsr = UART_LSR & (LSR_DR | LSR_ERRORS);

    if (lsr & LSR_DR)
        *c = UART_RBR;
    return lsr;
}

static inline void uart_putc(uint8_t c)
{
    while (!(UART_LSR & LSR_THRE))
        ;
    UART_THR = c;
}

// Edge triggered, automatic end of interrupt, COM1 alone unmasked.
static inline void pic_init(void)
{
    PIC_CMD = 0x11;  // ICW1: edge triggered, cascaded, ICW4 follows
    PIC_DATA = 0x00; // ICW2: vector base (the CPU takes no vector from it)
    PIC_DATA = 0x04; // ICW3: the slave on IR2
    PIC_DATA = 0x03; // ICW4: 8086 mode, automatic end of interrupt
    PIC_DATA = (uint8_t)~PIC_COM1;
}

// What the application sets up before its console runs: the 8259, for uart_getc's nap.
static inline void console_init(void)
{
    pic_init();
}

// start.S: a nap of at most `ticks` of CP0 Count (WAIT until the timer's or the PIC's
// interrupt), and the boot's exception set-up put back before another program is started.
void cpu_idle(uint32_t ticks);
void cpu_boot_exceptions(void);

static inline uint32_t cpu_count(void)
{
    uint32_t c;
    __asm__ volatile("mfc0 %0, $9" : "=r"(c));
    return c;
}

#define COUNT_MS 160000u // CP0 Count ticks in a millisecond: the Malta's 320 MHz CPU clock / 2

// Naps until COM1 receives a byte or about ms pass. The poll command first acknowledges any
// interrupt the PIC holds from before; enabling the UART's receive interrupt then raises a
// fresh one for a byte that came meanwhile (at once from the trigger level up, else 4 frame
// times after the last byte, as a 16550's timeout does), so a byte never waits for the
// timer: the FIFO holds 16.
static inline void uart_nap(uint32_t ms)
{
    uart_fifo_on();
    PIC_CMD = 0x0c; // OCW3: poll, which acknowledges
    (void)PIC_CMD;
    UART_IER = IER_RDI;
    cpu_idle(ms * COUNT_MS);
    UART_IER = 0;
}

// The console's blocking read (the application): naps while the line is quiet.
static inline uint8_t uart_getc(void)
{
    uint8_t c;

    while (!(uart_take(&c) & LSR_DR))
        uart_nap(10);
    return c;
}

#endif
