# Install rules: both targets install into one prefix, the common headers in include/zelk, each target's
# own headers and archives in a folder of its own, and the CMake package in lib/cmake/zelk, whose config
# file picks the DOS or host targets by the toolchain in use (cmake/zelkConfig.cmake).
include(CMakePackageConfigHelpers)

if(ZELK_DOS)
    set(zelk_flavour dos)
else()
    set(zelk_flavour host)
endif()
set(zelk_include include/zelk)
set(zelk_lib lib/zelk/${zelk_flavour})
set(zelk_package lib/cmake/zelk)

# zelk_install_interface(target EXPORT_NAME name [INCLUDES folder...]): exports `target` as zelk::name,
# its include folders the build's own in the build and the installed `folder`s once installed.
function(zelk_install_interface target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_NAME" "INCLUDES")
    get_target_property(build_includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
    set(includes)
    if(build_includes)
        foreach(folder IN LISTS build_includes)
            list(APPEND includes $<BUILD_INTERFACE:${folder}>)
        endforeach()
    endif()
    foreach(folder IN LISTS arg_INCLUDES)
        list(APPEND includes $<INSTALL_INTERFACE:${folder}>)
    endforeach()
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${includes}"
        EXPORT_NAME ${arg_EXPORT_NAME})
endfunction()

# The programs' headers and the library's version constant: the same in both targets.
install(FILES
    serial/include/serial_port.h
    serial/include/uart_bits.h
    breakwatch/break_watcher.h
    platform/platform.h
    ${PROJECT_BINARY_DIR}/include/zelk_version.h
    DESTINATION ${zelk_include} COMPONENT development)

zelk_install_interface(zelk EXPORT_NAME zelk INCLUDES ${zelk_include})
zelk_install_interface(zelk_breakwatch EXPORT_NAME breakwatch INCLUDES ${zelk_include})
target_compile_features(zelk PUBLIC cxx_std_17)
set(zelk_targets zelk zelk_breakwatch platform)

# The file-transfer module (transfer/) as zelk::transfer: its public headers in a folder of their own,
# included as in the tree (<transfer/xmodem.h>).
install(DIRECTORY transfer/include/transfer/ DESTINATION ${zelk_include}/transfer COMPONENT development
    FILES_MATCHING PATTERN "*.h")
zelk_install_interface(zelk_transfer EXPORT_NAME transfer INCLUDES ${zelk_include})
list(APPEND zelk_targets zelk_transfer)

if(ZELK_DOS)
    # The sealed builds of both (serial/CMakeLists.txt), which zelk_add_program's SEALED links.
    zelk_install_interface(zelk_sealed EXPORT_NAME zelk_sealed INCLUDES ${zelk_include})
    target_compile_features(zelk_sealed PUBLIC cxx_std_17)
    zelk_install_interface(zelk_transfer_sealed EXPORT_NAME transfer_sealed INCLUDES ${zelk_include})
    list(APPEND zelk_targets zelk_sealed zelk_transfer_sealed)
endif()

if(ZELK_DOS)
    # The runtime's standard headers and the DOS platform header; the linker script and the size report
    # the package's zelk_add_program uses.
    install(DIRECTORY platform/dos/include/ DESTINATION ${zelk_include}/dos COMPONENT development)
    install(FILES platform/dos/platform_target.h DESTINATION ${zelk_include}/dos COMPONENT development)
    install(FILES platform/dos/com.ld platform/dos/print_size.cmake DESTINATION ${zelk_lib}
        COMPONENT development)
    install(FILES cmake/dos-toolchain.cmake DESTINATION ${zelk_package} RENAME zelk-dos-toolchain.cmake
        COMPONENT development)
    zelk_install_interface(dosruntime EXPORT_NAME runtime INCLUDES ${zelk_include}/dos ${zelk_include})
    zelk_install_interface(platform EXPORT_NAME platform)
    list(APPEND zelk_targets dosruntime)
else()
    # A host program is its code on the default PC model (hostrun/): the runner's object, the model and
    # the bundled device are linked, but their headers are not a program's.
    install(FILES platform/host/platform_target.h DESTINATION ${zelk_include}/host COMPONENT development)
    zelk_install_interface(platform EXPORT_NAME platform INCLUDES ${zelk_include}/host ${zelk_include})
    zelk_install_interface(zelk_hostrun EXPORT_NAME hostrun)
    zelk_install_interface(pcmodel EXPORT_NAME pcmodel)
    zelk_install_interface(zelk_device EXPORT_NAME device)
    zelk_install_interface(zelk_modem_core EXPORT_NAME modem_core)
    list(APPEND zelk_targets zelk_hostrun pcmodel zelk_device zelk_modem_core)

    # The programs that run and test a program from the prefix alone: the bundled modem, the DOSBox
    # runner (with the module it imports, found beside it or in lib/zelk/tools) and the DOSBox bridge.
    install(TARGETS zelk-modem RUNTIME DESTINATION bin COMPONENT tools)
    install(PROGRAMS tools/dosbox/dosbox-run tools/dosbox/dosbox-bridge DESTINATION bin COMPONENT tools)
    install(FILES tools/dosbox/doscheck.py DESTINATION lib/zelk/tools COMPONENT tools)
endif()

install(TARGETS ${zelk_targets} EXPORT zelk-${zelk_flavour}
    ARCHIVE DESTINATION ${zelk_lib} COMPONENT development
    OBJECTS DESTINATION ${zelk_lib} COMPONENT development)
install(EXPORT zelk-${zelk_flavour} NAMESPACE zelk:: DESTINATION ${zelk_package}
    FILE zelk-${zelk_flavour}-targets.cmake COMPONENT development)

write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelkConfigVersion.cmake
    COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES cmake/zelkConfig.cmake cmake/ZelkDosCom.cmake ${PROJECT_BINARY_DIR}/zelkConfigVersion.cmake
    DESTINATION ${zelk_package} COMPONENT development)
