# Shared part of the cross toolchain files: Debian's cross compiler for MDNSSD_TRIPLET, and as the
# sysroot either Debian's multiarch packages of that architecture (the default) or a device
# sysroot given as MDNSSD_SYSROOT. The including file sets MDNSSD_TRIPLET, MDNSSD_PROCESSOR and
# MDNSSD_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MDNSSD_PROCESSOR})

# A device vendor's compiler can be given as CMAKE_C_COMPILER / CMAKE_CXX_COMPILER instead.
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${MDNSSD_TRIPLET}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${MDNSSD_TRIPLET}-g++)
endif()

# try_compile projects read this file again; they need the sysroot choice too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MDNSSD_SYSROOT)
if(NOT MDNSSD_SYSROOT AND DEFINED ENV{MDNSSD_SYSROOT})
  set(MDNSSD_SYSROOT $ENV{MDNSSD_SYSROOT})
endif()

if(MDNSSD_SYSROOT)
  # A device sysroot: headers and libraries only from there.
  set(CMAKE_SYSROOT ${MDNSSD_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${MDNSSD_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MDNSSD_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${MDNSSD_SYSROOT}/usr/lib/${MDNSSD_TRIPLET}/pkgconfig:${MDNSSD_SYSROOT}/usr/lib/pkgconfig:${MDNSSD_SYSROOT}/usr/share/pkgconfig")
  set(qemu_args -L ${MDNSSD_SYSROOT})
else()
  # Debian multiarch: the architecture's libraries live in /usr/lib/<triplet> beside the build
  # machine's own, so only the library architecture and pkg-config's directories keep the two
  # apart. The cross compiler already searches /usr/include/<triplet> and /usr/lib/<triplet>.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${MDNSSD_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  # The emulated programs load the architecture's own multiarch C and C++ runtime (libc6 and
  # libstdc++6 of that architecture), found without a prefix. Not the cross compiler's copy in
  # /usr/<triplet>/lib: under emulation, a child forked from a program on that C library hangs
  # before it reaches exec.
  set(qemu_args "")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${MDNSSD_TRIPLET})
unset(ENV{PKG_CONFIG_PATH})

# CTest, test discovery and the tests' own child processes run the target's binaries through
# user-mode emulation.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(MDNSSD_QEMU_PROGRAM ${MDNSSD_QEMU})
  if(MDNSSD_QEMU_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MDNSSD_QEMU_PROGRAM} ${qemu_args})
  endif()
endif()
