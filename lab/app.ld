/* The application, linked at its load address LAB_APP_ADDR; its .bss and stack live apart at
   LAB_APP_RAM, so the raw image (objcopy of the loaded sections) is all that the receiver
   writes and an image padded at its end keeps its padding. */
ENTRY(_start)
SECTIONS
{
    . = LAB_APP_ADDR;
    .text : { KEEP(*(.text.start)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.sdata .sdata.*) }
    __image_end = .;
    ASSERT(__image_end <= LAB_APP_RAM, "the application runs into its own RAM")
    . = LAB_APP_RAM;
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    .stack (NOLOAD) : ALIGN(8) { . += 16384; __stack_top = .; }
    ASSERT((_start & 0xfff) == 0, "EBase (start.S) needs _start 4 KiB aligned")
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*) *(.gnu.attributes) *(.ARM.attributes) }
}
