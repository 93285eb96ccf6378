# Start-up code of the lab firmware (receiver and application alike): exceptions to this
# program's own vector, a stack, a cleared .bss, then main with a0 to a3 as the caller left
# them. Interrupts stay off except inside cpu_idle.
    .section .text.start, "ax"
    .globl  _start
    .type   _start, @function
    .ent    _start
    .set    noreorder
_start:
    la      $8, _start              # EBase: the vector below (4 KiB aligned, linker script)
    mtc0    $8, $15, 1
    li      $8, 0x8400              # Status: IM7 (the CP0 timer), IM2 (the 8259); BEV, ERL, EXL, IE off
    mtc0    $8, $12
    ehb
    la      $sp, __stack_top        # 8-byte aligned by the linker script
    la      $8, __bss_start
    la      $9, __bss_end
1:  beq     $8, $9, 2f
    nop
    sw      $0, 0($8)
    b       1b
    addiu   $8, $8, 4
2:  jal     main
    addiu   $sp, $sp, -16           # o32: argument space for the callee
3:  b       3b                      # main does not return
    nop
    .end    _start

# EBase + 0x180 takes every exception. The ones expected are the interrupts that end
# cpu_idle's wait (the timer's, the 8259's): interrupts go off again, which leaves them
# pending for the next cpu_idle to clear, and the wait is left for cpu_wake. Anything else
# stops here.
    .org    0x180
    .ent    exc_vector
exc_vector:
    mfc0    $26, $13                # Cause.ExcCode 0: an interrupt
    andi    $26, $26, 0x7c
    bnez    $26, exc_stop
    nop
    mfc0    $26, $12                # Status.IE off
    ins     $26, $0, 0, 1
    mtc0    $26, $12
    la      $26, cpu_wake
    mtc0    $26, $14                # EPC
    ehb
    eret
exc_stop:
    b       exc_stop
    nop
    .end    exc_vector

# void cpu_idle(uint32_t ticks): sleeps (WAIT) for at most ticks of CP0 Count, or until the
# 8259 raises its line, so that an idle board leaves the host's CPU alone. Writing Compare
# clears a timer interrupt left from before; once Compare is ahead of Count, the timer's
# pending bit holds until Compare is written again, so an interrupt that comes before the
# ei, before the WAIT or during it is taken all the same, and the vector resumes at
# cpu_wake. A host that stalls the CPU between reading Count and writing Compare can leave
# Compare behind Count (the next match a whole wrap away): the second read catches that,
# and no nap is taken.
    .text
    .globl  cpu_idle
    .type   cpu_idle, @function
    .ent    cpu_idle
cpu_idle:
    mfc0    $8, $9                  # Compare = Count + ticks
    addu    $8, $8, $4
    mtc0    $8, $11
    ehb
    mfc0    $9, $9
    subu    $9, $8, $9              # ticks still to go, negative once passed
    blez    $9, cpu_wake
    nop
    ei
    wait
cpu_wake:
    di
    ehb
    jr      $31
    nop
    .end    cpu_idle

# void cpu_boot_exceptions(void): exceptions back to the boot vectors (BEV) and the default
# EBase, interrupts masked: as QEMU's boot code left them, for the program started next.
    .globl  cpu_boot_exceptions
    .type   cpu_boot_exceptions, @function
    .ent    cpu_boot_exceptions
cpu_boot_exceptions:
    li      $8, 0x00400000          # Status: BEV only
    mtc0    $8, $12
    ehb
    li      $8, 0x80000000
    mtc0    $8, $15, 1
    jr.hb   $31
    nop
    .end    cpu_boot_exceptions
    .set    reorder
