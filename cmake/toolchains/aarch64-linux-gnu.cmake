# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch development packages
# (dpkg --add-architecture arm64; scripts/packages/arm64.txt lists them).
# Programs built here run under qemu-user: CMake prefixes every test and every
# test listing with the emulator, so ctest runs the suite unchanged.
#
#   cmake -S . -B build/arm64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PELORIX_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${PELORIX_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELORIX_CROSS_TRIPLE}-g++)

# The target's libraries are the multiarch ones under /usr/lib/aarch64-linux-gnu;
# naming the architecture keeps every find_* call away from the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${PELORIX_CROSS_TRIPLE})
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${PELORIX_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The emulator's root is the host's own: libc6:arm64 puts the target's loader
# at /lib/ld-linux-aarch64.so.1 and its libc, libstdc++ and every other arm64
# package beside one another in the multiarch directories, all from one build.
# (The cross toolchain's own copies in /usr/aarch64-linux-gnu are only linked
# against: mixing its loader with the multiarch libc would pair two different
# builds of the C library in one process.)
# PELORIX_EMULATOR hands a test the emulator's own command: so that it can
# skip, with its reason, what the emulator does not do as the device's kernel
# does, and put the emulator in front of a program it starts itself.
find_program(PELORIX_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIX_QEMU_AARCH64} -L / "-E" "PELORIX_EMULATOR=${PELORIX_QEMU_AARCH64} -L /")
