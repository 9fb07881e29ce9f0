# Cross-build for the vehicle's board (arm64) with Debian's cross compilers and
# the arm64 -dev packages installed through multiarch
# (dpkg --add-architecture arm64; apt-get install libcurl4-openssl-dev:arm64 ...).
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The test binaries run on this machine through qemu-aarch64 (ctest and
# gtest_discover_tests use CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the target's libraries beside the host's, in
# /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu: the host's
# /usr is the search root, and the library architecture picks the arm64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see only the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The arm64 loader and libraries are installed by multiarch where the
# program's interpreter path (/lib/ld-linux-aarch64.so.1) finds them.
find_program(CAR_QEMU_AARCH64 qemu-aarch64)
if(CAR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CAR_QEMU_AARCH64})
endif()
