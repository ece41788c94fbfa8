/* Layout of ZELKFOS.COM: the tiny model of com.ld with the program in two parts. The resident part (the
   start-up jump, the driver, the library, the runtime the driver uses, and their data and zeroed data)
   comes first and ends at resident_end, a paragraph boundary: the install keeps the paragraphs up to it.
   The transient part (the installer and its messages, the console and formatting runtime) and the
   start-up's zeroed data follow, and are given back to DOS when the driver goes resident. The resident
   zeroed data is in the file as zeros, so that the transient part can follow it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
EXTERN(_start)

psp_command_tail = 0x80;

program_stack_bytes = 0x2000;
program_heap_end = 0x10000 - program_stack_bytes;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(EXCLUDE_FILE(*install.cpp.obj *libdosruntime.a:console.cpp.obj *libdosruntime.a:format.cpp.obj
                       *libdosruntime.a:files.cpp.obj *libdosruntime.a:file_errors.cpp.obj
                       *libdosruntime.a:startup.cpp.obj) .text
          EXCLUDE_FILE(*install.cpp.obj *libdosruntime.a:console.cpp.obj *libdosruntime.a:format.cpp.obj
                       *libdosruntime.a:files.cpp.obj *libdosruntime.a:file_errors.cpp.obj
                       *libdosruntime.a:startup.cpp.obj) .text.*)
    }
    .rodata : {
        *(EXCLUDE_FILE(*install.cpp.obj *libdosruntime.a:console.cpp.obj *libdosruntime.a:format.cpp.obj
                       *libdosruntime.a:files.cpp.obj *libdosruntime.a:file_errors.cpp.obj
                       *libdosruntime.a:startup.cpp.obj) .rodata
          EXCLUDE_FILE(*install.cpp.obj *libdosruntime.a:console.cpp.obj *libdosruntime.a:format.cpp.obj
                       *libdosruntime.a:files.cpp.obj *libdosruntime.a:file_errors.cpp.obj
                       *libdosruntime.a:startup.cpp.obj) .rodata.*)
    }
    .data : {
        *(EXCLUDE_FILE(*install.cpp.obj *libdosruntime.a:console.cpp.obj *libdosruntime.a:format.cpp.obj
                       *libdosruntime.a:files.cpp.obj *libdosruntime.a:file_errors.cpp.obj
                       *libdosruntime.a:startup.cpp.obj) .data
          EXCLUDE_FILE(*install.cpp.obj *libdosruntime.a:console.cpp.obj *libdosruntime.a:format.cpp.obj
                       *libdosruntime.a:files.cpp.obj *libdosruntime.a:file_errors.cpp.obj
                       *libdosruntime.a:startup.cpp.obj) .data.*)
    }
    /* Zeros in the file (objcopy fills the gap up to the transient part), so that nothing needs to zero it. */
    .resident_bss : {
        . = ALIGN(4);
        *(EXCLUDE_FILE(*install.cpp.obj *libdosruntime.a:console.cpp.obj *libdosruntime.a:format.cpp.obj
                       *libdosruntime.a:files.cpp.obj *libdosruntime.a:file_errors.cpp.obj
                       *libdosruntime.a:startup.cpp.obj) .bss
          EXCLUDE_FILE(*install.cpp.obj *libdosruntime.a:console.cpp.obj *libdosruntime.a:format.cpp.obj
                       *libdosruntime.a:files.cpp.obj *libdosruntime.a:file_errors.cpp.obj
                       *libdosruntime.a:startup.cpp.obj) .bss.*)
        . = ALIGN(16);
        resident_end = .;
    }
    .transient_text : { *(.text .text.*) }
    .transient_rodata : { *(.rodata .rodata.*) }
    .transient_data : { *(.data .data.*) }
    .static_objects : {
        static_objects_begin = .;
        KEEP(*(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*))
        static_objects_end = .;
    }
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
