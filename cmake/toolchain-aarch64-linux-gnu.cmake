# 64-bit ARM (arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(MDNSSD_TRIPLET aarch64-linux-gnu)
set(MDNSSD_PROCESSOR aarch64)
set(MDNSSD_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-multiarch.cmake)
