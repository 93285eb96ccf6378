// Bare runtime of the target test program: see tgt_rt.h.
#include "tgt_rt.h"

// The kernel leaves argc at 0($sp) and argv after it; o32 callers keep 16 bytes of argument
// space below an 8-byte aligned stack.
asm(R"(
    .text
    .globl  __start
    .type   __start, @function
    .ent    __start
    .set    noreorder
__start:
    lw      $4, 0($sp)
    addiu   $5, $sp, 4
    li      $8, -8
    and     $sp, $sp, $8
    addiu   $sp, $sp, -16
    jal     tgt_main
    nop
    move    $4, $2
    li      $2, 4246
    syscall
    .set    reorder
    .end    __start
)");

static long sys_write(long fd, const char *p, long n)
{
    register long v0 asm("$2") = 4004;
    register long a0 asm("$4") = fd;
    register long a1 asm("$5") = (long)p;
    register long a2 asm("$6") = n;
    register long a3 asm("$7");
    // The kernel may change the listed temporaries, and "memory" makes the compiler store the text
    // before the call reads it.
    asm volatile("syscall"
                 : "+r"(v0), "=r"(a3)
                 : "r"(a0), "r"(a1), "r"(a2)
                 : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                   "hi", "lo", "memory");
    // A non-zero $7 marks an error whose positive code is in $2; negating it lets callers test the
    // sign alone.
    return a3 ? -v0 : v0;
}

void tgt_put(const char *s)
{
    long n = 0;
    while (s[n])
        n++;
    // A write may take only part of the text, so the rest is offered again. Zero or an error drops
    // the remainder instead of looping forever.
    while (n > 0) {
        long w = sys_write(1, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= w;
    }
}

void tgt_put_dec(long v)
{
    char b[24], *p = b + sizeof b;
    // Negating as unsigned also works for the lowest long, whose positive value does not fit in a
    // long.
    unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;

    *--p = 0;
    do
        *--p = (char)('0' + u % 10);
    while (u /= 10);
    if (v < 0)
        *--p = '-';
    tgt_put(p);
}

void tgt_put_hex(unsigned v)
{
    // Bits above the low eight are dropped.
    char b[5] = {'0', 'x', "0123456789abcdef"[v >> 4 & 15], "0123456789abcdef"[v & 15], 0};
    tgt_put(b);
}

int tgt_streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}
