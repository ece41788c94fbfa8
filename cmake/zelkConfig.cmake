# The installed package: find_package(zelk) gives zelk::zelk and zelk_add_program() for the target of the
# toolchain in use: DOS with lib/cmake/zelk/zelk-dos-toolchain.cmake, the PC model on the host otherwise.
if(ZELK_DOS)
    set(zelk_flavour dos)
else()
    set(zelk_flavour host)
endif()

get_filename_component(zelk_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/zelk-${zelk_flavour}-targets.cmake)
    set(zelk_FOUND FALSE)
    set(zelk_NOT_FOUND_MESSAGE "the prefix ${zelk_prefix} holds no ${zelk_flavour} build of ZELK: install one into it with cmake --install BUILD --prefix ${zelk_prefix}")
    return()
endif()
# The one optional part, the file-transfer module (zelk::transfer), is in every build: asking for it by
# name (COMPONENTS transfer) is allowed, any other name is not.
foreach(zelk_component IN LISTS zelk_FIND_COMPONENTS)
    if(NOT zelk_component STREQUAL "transfer")
        set(zelk_FOUND FALSE)
        set(zelk_NOT_FOUND_MESSAGE "ZELK has no component ${zelk_component} (it has: transfer)")
        return()
    endif()
    set(zelk_${zelk_component}_FOUND TRUE)
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/zelk-${zelk_flavour}-targets.cmake)

if(ZELK_DOS)
    set(ZELK_DOS_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/../../zelk/dos/com.ld)
    set(ZELK_DOS_PRINT_SIZE ${CMAKE_CURRENT_LIST_DIR}/../../zelk/dos/print_size.cmake)
    find_program(ZELK_OBJCOPY NAMES objcopy REQUIRED)

    include(${CMAKE_CURRENT_LIST_DIR}/ZelkDosCom.cmake)

    # zelk_add_program(name source... [SEALED] [LINK library...]): NAME.COM from the sources, the library and
    # the runtime; its path is the target's ZELK_COM_FILE. SEALED: the libraries' sealed builds
    # (zelk::zelk_sealed, zelk::transfer_sealed), for a program that never derives from SerialPort.
    function(zelk_add_program name)
        cmake_parse_arguments(PARSE_ARGV 1 program "SEALED" "" "LINK")
        add_executable(${name} ${program_UNPARSED_ARGUMENTS})
        zelk_program_libraries(libraries "${program_SEALED}" zelk::zelk zelk::platform ${program_LINK})
        target_link_libraries(${name} PRIVATE ${libraries})
        zelk_dos_com(${name})
    endfunction()
else()
    # zelk_add_program(name source... [SEALED] [LINK library...]): an executable `name` that runs the program
    # on the default PC model, its ports wired by ZELK_COM1 and ZELK_COM2 (SEALED changes nothing: the host
    # has the ordinary SerialPort only).
    function(zelk_add_program name)
        cmake_parse_arguments(PARSE_ARGV 1 program "SEALED" "" "LINK")
        add_executable(${name} ${program_UNPARSED_ARGUMENTS})
        target_link_libraries(${name} PRIVATE zelk::hostrun zelk::zelk zelk::platform ${program_LINK})
    endfunction()
endif()
