# 32-bit ARM, hard float (armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(MDNSSD_TRIPLET arm-linux-gnueabihf)
set(MDNSSD_PROCESSOR arm)
set(MDNSSD_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-multiarch.cmake)
