# zelk_program_libraries(variable sealed library...): the libraries a program links, into variable: each
# library named, or where sealed is true its sealed build (library_sealed, over the sealed SerialPort)
# where there is one.
function(zelk_program_libraries variable sealed)
    set(libraries)
    foreach(library IN LISTS ARGN)
        if(sealed AND TARGET ${library}_sealed)
            set(library ${library}_sealed)
        endif()
        list(APPEND libraries ${library})
    endforeach()
    set(${variable} ${libraries} PARENT_SCOPE)
endfunction()

# zelk_dos_com(target): makes an executable target of the DOS build into a .COM program: NAME.COM (the
# target's name upper-cased, at most eight characters) beside it, linked by the tiny-model script, its size
# printed; the path is the target's property ZELK_COM_FILE. Used by the tree's zelk_add_program and by the
# installed package's, which differ only in the libraries they link. Needs ZELK_DOS_LINKER_SCRIPT,
# ZELK_DOS_PRINT_SIZE and ZELK_OBJCOPY.
function(zelk_dos_com name)
    string(LENGTH "${name}" length)
    if(length GREATER 8)
        message(FATAL_ERROR "zelk_add_program: DOS file names have at most 8 characters: ${name}")
    endif()
    string(TOUPPER "${name}" upper)
    set(com ${CMAKE_CURRENT_BINARY_DIR}/${upper}.COM)
    set_target_properties(${name} PROPERTIES
        SUFFIX .elf
        LINK_DEPENDS ${ZELK_DOS_LINKER_SCRIPT}
        ZELK_COM_FILE ${com})
    target_link_options(${name} PRIVATE -nostdlib -static -no-pie -Wl,-T,${ZELK_DOS_LINKER_SCRIPT}
        -Wl,--gc-sections -Wl,--build-id=none -Wl,--no-warn-rwx-segments)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${ZELK_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${com}
        COMMAND ${CMAKE_COMMAND} -DFILE=${com} -P ${ZELK_DOS_PRINT_SIZE}
        BYPRODUCTS ${com}
        VERBATIM)
endfunction()
