# Start-up code of the lab firmware (receiver and application alike): a stack, a cleared
# .bss, then main with a0 to a3 as the caller left them. Interrupts stay off.
    .section .text.start, "ax"
    .globl  _start
    .type   _start, @function
    .ent    _start
    .set    noreorder
_start:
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
    .set    reorder
    .end    _start
