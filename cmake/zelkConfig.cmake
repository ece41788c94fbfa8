# The installed package: find_package(zelk) gives zelk::zelk and zelk_add_program() for the target of the
# toolchain in use: DOS with lib/cmake/zelk/zelk-dos-toolchain.cmake, the PC model on the host otherwise.
if(ZELK_DOS)
    set(zelk_flavour dos)
else()
    set(zelk_flavour host)
endif()

if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/zelk-${zelk_flavour}-targets.cmake)
    set(zelk_FOUND FALSE)
    set(zelk_NOT_FOUND_MESSAGE "this prefix holds no ${zelk_flavour} build of ZELK: install one into it "
        "(cmake --install BUILD --prefix ${CMAKE_CURRENT_LIST_DIR}/../../..)")
    return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/zelk-${zelk_flavour}-targets.cmake)

if(ZELK_DOS)
    set(ZELK_DOS_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../../zelk/dos/com.ld)
    set(ZELK_DOS_PRINT_SIZE ${CMAKE_CURRENT_LIST_DIR}/../../zelk/dos/print_size.cmake)
    find_program(ZELK_OBJCOPY NAMES objcopy REQUIRED)

    # zelk_add_program(name source... [LINK library...]): NAME.COM (the name upper-cased, at most eight
    # characters) from the sources, the library and the runtime; its path is the target's ZELK_COM_FILE.
    function(zelk_add_program name)
        cmake_parse_arguments(PARSE_ARGV 1 program "" "" "LINK")
        string(LENGTH "${name}" length)
        if(length GREATER 8)
            message(FATAL_ERROR "zelk_add_program: DOS file names have at most 8 characters: ${name}")
        endif()
        string(TOUPPER "${name}" upper)
        set(com ${CMAKE_CURRENT_BINARY_DIR}/${upper}.COM)
        add_executable(${name} ${program_UNPARSED_ARGUMENTS})
        target_link_libraries(${name} PRIVATE zelk::zelk zelk::platform ${program_LINK})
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
else()
    # zelk_add_program(name source... [LINK library...]): an executable `name` that runs the program on
    # the default PC model, its ports wired by ZELK_COM1 and ZELK_COM2.
    function(zelk_add_program name)
        cmake_parse_arguments(PARSE_ARGV 1 program "" "" "LINK")
        add_executable(${name} ${program_UNPARSED_ARGUMENTS})
        target_link_libraries(${name} PRIVATE zelk::hostrun zelk::zelk zelk::platform ${program_LINK})
    endfunction()
endif()
