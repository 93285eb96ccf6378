// The download receiver: the board's side of the loader's download frame, in portable C on a
// polled UART, for any 32-bit core: no division, no library call, no zeroed .bss needed, and
// under 400 bytes of stack besides the board's (receiver/README.md). Copy receiver.c and this
// header into a firmware, write the board functions below for its UART, clock and memory
// (lab/malta.c and lab/versatile.c do it for the lab's boards), and call receiver_run(),
// which never returns.
//
// Result convention: board_rx returns line status bits (0: nothing waits); board_refuses
// returns 0 or an answer code (RCV_NAK_*).
#ifndef RECEIVER_H
#define RECEIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest quiet on the line while an image or a request comes, in milliseconds: then what
// came is dropped and the receiver listens again. Far above a byte time at the slowest rate
// (55 ms at 183 baud) and the pause from the answer to the first image byte (about 0.3 s at
// 183 baud, 35 ms at 115200); far below the time a person takes to start the loader again.
#ifndef RCV_TIMEOUT_MS
#define RCV_TIMEOUT_MS 1000
#endif

// Line status of a received byte: the low five bits of a 16550's LSR.
#define RX_DATA 0x01    // *c holds a byte
#define RX_OVERRUN 0x02 // bytes were lost since the last status: the UART's FIFO was full
#define RX_PARITY 0x04  // this byte's parity was wrong
#define RX_FRAMING 0x08 // this byte had no stop bit
#define RX_BREAK 0x10   // the line was held at space for a whole frame
#define RX_ERRORS (RX_OVERRUN | RX_PARITY | RX_FRAMING | RX_BREAK)

// Answer codes: "ACK" NUL takes a request; "NAK" and one of these refuses it.
#define RCV_NAK_TYPE 1  // type byte other than 0x43
#define RCV_NAK_SHAPE 2 // size 0 (nothing to start) or an address not word aligned
#define RCV_NAK_RAM 3   // not wholly inside RAM (board_refuses)
#define RCV_NAK_SELF 4  // would overwrite the receiver, its stack included (board_refuses)

// The lines it prints, each ending in CR LF on the line ("\n" here). The image's cksum is
// POSIX cksum's CRC: `cksum image.bin` on the host prints the same number and size.
#define RCV_STARTING "receiver: %u bytes at 0x%08x, cksum %u; starting it\n"
#define RCV_DROPPED "receiver: dropped %u of %u bytes for 0x%08x: %s\n"
#define RCV_WHY_QUIET "no byte for %u ms" // with RCV_TIMEOUT_MS
#define RCV_WHY_OVERRUN "overrun"
#define RCV_WHY_PARITY "parity error"
#define RCV_WHY_FRAMING "framing error"
#define RCV_WHY_BREAK "break"
#define RCV_WHY_CUT "a new request came" // a loader run again after a cut; told after its answer

// ---- Supplied by the board -------------------------------------------------------------
// Takes the next received byte, if one waits, into *c. Returns its line status (RX_DATA
// with any error bits), or the error bits alone when the UART shows an error but no byte,
// or 0 when nothing happened. Must not wait longer than a few byte times at the fastest
// rate (the UART's FIFO has to cover it). A UART that flags errors per character (a PL011's
// data register) returns them with that character; an overrun with the next one.
unsigned board_rx(uint8_t *c);
// Sends one byte; may wait for room in the UART.
void board_tx(uint8_t c);
// A millisecond count; only differences of two readings are used, so it may wrap at 2^32.
uint32_t board_clock_ms(void);
// Called only while nothing is in progress (no request begun, no image coming): may return
// at once, or nap until a byte arrives; a nap must end when the UART receives one.
void board_idle(void);
// 0 when [addr, addr + size) is RAM the image may be stored in and run from, else
// RCV_NAK_RAM or RCV_NAK_SELF.
int board_refuses(uint32_t addr, uint32_t size);
// Makes the stored image visible to instruction fetch and jumps to it with addr and size in
// the first two argument registers (a0, a1 on MIPS o32; r0, r1 on ARM). What "visible"
// takes is the core's: write back the data cache and invalidate the instruction cache over
// the range (MIPS SYNCI; ARM9 CP15 c7), invalidate the branch predictor where it has one
// (Cortex-A), then a barrier (ISB, or MIPS jr.hb); a core without caches (Cortex-M0) needs
// only the barrier. Does not return.
void board_start(uint32_t addr, uint32_t size) __attribute__((noreturn));

// ---- The receiver ----------------------------------------------------------------------
// Listens for requests, answers them, stores each accepted image and starts it once it came
// whole; drops one that stops or arrives with a line error, says why, and listens again.
void receiver_run(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
