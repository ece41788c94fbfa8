/* Layout of a tiny-model .COM: one 64 KiB segment shared by code, data, heap and stack, loaded by DOS at
   offset 0x100 after the program segment prefix. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
EXTERN(_start)

/* The program segment prefix's command tail: a length byte, then the text up to a CR. */
psp_command_tail = 0x80;

/* Top of the segment: the stack grows down from here, the heap ends below it. */
program_stack_bytes = 0x2000;
program_heap_end = 0x10000 - program_stack_bytes;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* Constructors and destructors of static objects: there is nothing to run them, so none may exist. */
    .static_objects : {
        static_objects_begin = .;
        KEEP(*(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*))
        static_objects_end = .;
    }
    /* DOS does not clear memory beyond the file, so the start-up code zeroes this range. */
    .bss (NOLOAD) : {
        . = ALIGN(4);
        bss_begin = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        bss_end = .;
    }
    program_heap_begin = .;
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) *(.dynamic) }
}

ASSERT(static_objects_end == static_objects_begin,
       "a static object needs a constructor or destructor, which the DOS runtime does not run")
ASSERT(program_heap_begin + 0x400 <= program_heap_end,
       "the program does not fit in its 64 KiB segment beside its stack and a minimal heap")
