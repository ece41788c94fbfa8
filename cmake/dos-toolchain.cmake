# Cross build for DOS: 16-bit real-mode .COM programs (tiny model, 386 or later) from the host's g++ and GNU ld.
# Use with -DCMAKE_TOOLCHAIN_FILE=cmake/dos-toolchain.cmake; platform/dos supplies the runtime, the start-up code
# and zelk_add_program().
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)

find_program(ZELK_DOS_CXX NAMES g++ REQUIRED)
set(CMAKE_CXX_COMPILER ${ZELK_DOS_CXX})

# A try-compile cannot link without the runtime, so the compiler checks stop at an archive.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(ZELK_DOS ON CACHE BOOL "Build the DOS target" FORCE)

# -m16 emits 32-bit code with operand/address prefixes for real mode, so int, long and pointers are 32 bits.
# The target has no C++ support library: no exceptions, RTTI or thread-safe statics, and the headers come
# from platform/dos/include only (-nostdinc++). -fcheck-new lets a failed plain new yield null instead of
# running the constructor on it. A 4-byte stack alignment keeps frames small on the 64 KiB segment.
# -mregparm=3 passes the first three arguments in registers: every call in 16-bit code is smaller for it,
# and every object of a program must be built with it (the library's archives are), as with -mrtd: a function
# with arguments on the stack (a fourth and more; not a variadic one) removes them itself on return, once,
# instead of every caller after every call. No alignment padding:
# in real mode it only makes the program larger, and on the interrupt service's path it executes. No frame
# pointer: GCC keeps one by default for this target, and its set-up and restore in every function cost more
# than the shorter EBP-relative addresses save. Data at its type's own alignment (-malign-data=abi): GCC
# otherwise puts every array of 32 bytes or more on a 32-byte boundary, padding that real mode has no use for
# (an object that needs more says so with alignas).
set(CMAKE_CXX_FLAGS_INIT
    "-m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-pic -fno-pie \
-fno-asynchronous-unwind-tables -fno-stack-protector -fcheck-new -nostdlib -nostdinc++ \
-mpreferred-stack-boundary=2 -mregparm=3 -mrtd -fomit-frame-pointer -ffunction-sections -fdata-sections -Oz -malign-data=abi \
-falign-loops=1 -falign-jumps=1 -falign-labels=1 -falign-functions=1")
# Optimised whatever the build type (none included): the wait loops and the interrupt service are timed.
set(CMAKE_CXX_FLAGS_RELEASE_INIT "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO_INIT "-g")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-g")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
