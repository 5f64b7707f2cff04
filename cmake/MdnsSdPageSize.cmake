# Segment alignment of the plug-in. The arm64 linker aligns each LOAD segment to 64 KiB, the
# largest page an arm64 kernel may run with, which pads the stripped file to about twice its
# content. A kernel with 4 KiB pages maps a library aligned to 4 KiB; one with 16 KiB or 64 KiB
# pages refuses to load it. So the smaller alignment is a choice for a device whose kernel page
# size is known: -DMDNSSD_MAX_PAGE_SIZE=4096 there. armhf and x86-64 have 4 KiB pages only, and
# their linkers align to that already.
set(MDNSSD_MAX_PAGE_SIZE "" CACHE STRING
    "Segment alignment of the plug-in in bytes, at least the device kernel's page size (empty: the linker's default)")
if(MDNSSD_MAX_PAGE_SIZE)
  if(NOT MDNSSD_MAX_PAGE_SIZE MATCHES "^(4096|16384|65536)$")
    message(FATAL_ERROR "MDNSSD_MAX_PAGE_SIZE is ${MDNSSD_MAX_PAGE_SIZE}: a kernel page size, 4096, 16384 or 65536")
  endif()
  target_link_options(netservices_mdns_sd PRIVATE "LINKER:-z,max-page-size=${MDNSSD_MAX_PAGE_SIZE}")
  message(STATUS "The plug-in's segments are aligned to ${MDNSSD_MAX_PAGE_SIZE} bytes: "
                 "it loads only on a kernel whose page size is at most that")
endif()
