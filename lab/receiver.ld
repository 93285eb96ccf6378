/* The download receiver, linked where QEMU's -kernel loads it (LAB_RECEIVER_ADDR comes from
   the build). __image_start to __image_end is all of it, stack included: the range that a
   request may not overwrite. */
ENTRY(_start)
SECTIONS
{
    . = LAB_RECEIVER_ADDR;
    __image_start = .;
    .text : { KEEP(*(.text.start)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.sdata .sdata.*) }
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    .stack (NOLOAD) : ALIGN(8) { . += 4096; __stack_top = .; }
    __image_end = .;
    ASSERT((_start & 0xfff) == 0, "EBase (start.S) needs _start 4 KiB aligned")
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*) *(.gnu.attributes) *(.ARM.attributes) }
}
