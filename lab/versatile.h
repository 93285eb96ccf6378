// QEMU's ARM Versatile/PB (an ARM926EJ-S) as the lab's second board uses it: UART0 (a
// PL011, polled), the SP804 timer as the clock, the VIC that brings UART0's interrupt to the
// CPU for the idle nap, and the SBCon I2C lines. Inline helpers for the receiver's glue
// (versatile.c), the application and its I2C alike; the same names as malta.h's.
#ifndef VERSATILE_H
#define VERSATILE_H

#include <stdint.h>

#define VPB_REG(base, off) (*(volatile uint32_t *)((base) + (off)))

#define UART0 0x101f1000u
#define UART_DR VPB_REG(UART0, 0x00)   // data, and the received byte's error flags
#define UART_FR VPB_REG(UART0, 0x18)   // flags
#define UART_IBRD VPB_REG(UART0, 0x24) // divisor, integer part
#define UART_FBRD VPB_REG(UART0, 0x28) // divisor, 64ths
#define UART_LCRH VPB_REG(UART0, 0x2c) // line control
#define UART_CR VPB_REG(UART0, 0x30)
#define UART_IMSC VPB_REG(UART0, 0x38) // interrupt mask
#define FR_RXFE 0x10                   // the receive FIFO is empty
#define FR_TXFF 0x20                   // the transmit FIFO is full
#define LCRH_FEN 0x10                  // FIFOs on (16 bytes each)
#define LCRH_8N1 0x60
#define CR_ON 0x301  // UART, transmitter and receiver enabled
#define IMSC_RX 0x50 // receive and receive timeout interrupts
#define DR_FE 0x100  // framing error, this byte
#define DR_PE 0x200  // parity error, this byte
#define DR_BE 0x400  // break (the byte reads 0)
#define DR_OE 0x800  // the FIFO was full: bytes were lost before this one

#define TIMER0 0x101e2000u // SP804, 1 MHz on this board
#define TIMER_LOAD VPB_REG(TIMER0, 0x00)
#define TIMER_VALUE VPB_REG(TIMER0, 0x04) // counts down
#define TIMER_CTRL VPB_REG(TIMER0, 0x08)
#define TIMER_FREE 0x82 // enabled, 32 bits, free running, no interrupt

#define VIC 0x10140000u
#define VIC_ENABLE VPB_REG(VIC, 0x10)
#define VIC_UART0 (1u << 12)

// The receiver's line status for a PL011 data register value: the PL011 flags errors per
// byte, beside it (a 16550 in its LSR); an overrun comes with the first byte after the loss.
static inline unsigned pl011_status(uint32_t dr)
{
    return 0x01 | (dr & DR_OE ? 0x02 : 0) | (dr & DR_PE ? 0x04 : 0) | (dr & DR_FE ? 0x08 : 0) |
           (dr & DR_BE ? 0x10 : 0);
}

// Turns the FIFOs on unless a byte waits: changing FEN empties the receive FIFO, and the lab
// starts the board and the host at once. Called again while the line is quiet (uart_nap).
static inline void uart_fifo_on(void)
{
    if (!(UART_LCRH & LCRH_FEN) && (UART_FR & FR_RXFE))
        UART_LCRH = LCRH_8N1 | LCRH_FEN;
}

// 8N1; the divisor for 115200 baud from the board's 24 MHz UART clock. A real board sets
// the divisor for the loader's -b; QEMU's PL011 takes its bytes as fast as the host sends.
static inline void uart_init(void)
{
    UART_CR = 0;
    UART_IBRD = 13;
    UART_FBRD = 1;
    UART_LCRH = LCRH_8N1;
    UART_IMSC = 0;
    UART_CR = CR_ON;
    uart_fifo_on();
}

// Takes a waiting byte into *c: its status (the receiver's RX_* bits), 0 when none waits.
static inline unsigned uart_take(uint8_t *c)
{
    if (UART_FR & FR_RXFE)
        return 0;
    uint32_t dr = UART_DR;
    *c = (uint8_t)dr;
    return pl011_status(dr);
}

static inline void uart_putc(uint8_t c)
{
    while (UART_FR & FR_TXFF)
        ;
    UART_DR = c;
}

void cpu_idle(void); // start-arm.S: wait for interrupt

// Naps until UART0 holds a byte: its receive interrupt, level-triggered through the VIC,
// ends a wait for interrupt, which the core takes with its interrupts masked (no vector
// runs); a byte already there raises it at once.
static inline void uart_nap(void)
{
    uart_fifo_on();
    VIC_ENABLE = VIC_UART0;
    UART_IMSC = IMSC_RX;
    cpu_idle();
    UART_IMSC = 0;
}

// The console's blocking read (the application): naps while the line is quiet.
static inline uint8_t uart_getc(void)
{
    uint8_t c;

    while (!(uart_take(&c) & 0x01))
        uart_nap();
    return c;
}

// What the application sets up before its console runs: nothing here.
static inline void console_init(void) {}

// The SBCon I2C lines: write 1s to SET to release a line (high), to CLEAR to pull it low;
// read them back from SET.
#define SBCON 0x10002000u
#define SBCON_SET VPB_REG(SBCON, 0x00)
#define SBCON_CLEAR VPB_REG(SBCON, 0x04)
#define SBCON_SCL 0x01
#define SBCON_SDA 0x02

#endif
