# Cross-builds for 64-bit Arm (aarch64) with Debian's cross toolchain
# (crossbuild-essential-arm64) and Debian's arm64 libraries installed beside
# the machine's own (dpkg --add-architecture arm64), as `make deps ARCH=arm64`
# sets them up:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake ...
# The built programs, the tests included, run on this machine under
# user-mode emulation: ctest and the test discovery start them through
# CMAKE_CROSSCOMPILING_EMULATOR (qemu-aarch64-static from qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "strip for aarch64")

# Debian's multiarch layout: the arm64 libraries and CMake packages live in
# /usr/lib/aarch64-linux-gnu, which the cross compiler and CMake's searches
# (through the library architecture) look in; the machine's own in
# /usr/lib/x86_64-linux-gnu are never seen. pkg-config gets the same view.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(ZELVO_AARCH64_EMULATOR NAMES qemu-aarch64-static qemu-aarch64)
if(ZELVO_AARCH64_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVO_AARCH64_EMULATOR})
endif()
