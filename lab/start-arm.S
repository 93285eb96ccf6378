@ Start-up code of the ARM lab firmware (receiver and application alike): a stack, a cleared
@ .bss, then main with r0 and r1 as the caller left them (the receiver passes the image's
@ address and size). Interrupts stay masked: the naps wait for them without taking them.
    .section .text.start, "ax"
    .arm
    .globl  _start
    .type   _start, %function
_start:
    msr     cpsr_c, #0xd3           @ supervisor mode, IRQ and FIQ masked
    ldr     sp, =__stack_top
    ldr     r2, =__bss_start
    ldr     r3, =__bss_end
    mov     r4, #0
1:  cmp     r2, r3
    strlo   r4, [r2], #4
    blo     1b
    bl      main
2:  b       2b                      @ main does not return

@ void cpu_idle(void): waits for an interrupt, which a masked one ends as well; a function of
@ its own, so that the lab's tests know a napping board by its program counter.
    .text
    .globl  cpu_idle
    .type   cpu_idle, %function
cpu_idle:
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 4
    bx      lr
    .globl  cpu_idle_end
cpu_idle_end:
