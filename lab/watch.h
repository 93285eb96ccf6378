// What the lab's tests see of a receiver built with LAB_WATCH, through QEMU's monitor: the
// bytes it took, their count at its last nap (all taken, nothing in progress), the images it
// started and the byte sum of the last. Included by one board's glue per program; without
// LAB_WATCH the hooks are empty.
#ifndef WATCH_H
#define WATCH_H

#include <stdint.h>

#ifdef LAB_WATCH
// In .data, which a start of the receiver does not clear.
__attribute__((section(".data"))) volatile uint32_t lab_taken, lab_taken_at_nap, lab_starts,
    lab_start_sum;

static inline void watch_rx(unsigned st)
{
    if (st & 0x01)
        lab_taken++;
}

static inline void watch_idle(void)
{
    lab_taken_at_nap = lab_taken;
}

static inline void watch_start(uint32_t addr, uint32_t size)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; i++)
        sum += ((const volatile uint8_t *)(uintptr_t)addr)[i];
    lab_start_sum = sum;
    lab_starts++;
}
#else
static inline void watch_rx(unsigned st)
{
    (void)st;
}

static inline void watch_idle(void) {}

static inline void watch_start(uint32_t addr, uint32_t size)
{
    (void)addr, (void)size;
}
#endif

#endif
