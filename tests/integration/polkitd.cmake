# The control interface against Debian's polkitd. On a device the plug-in runs as its owner user,
# not as root, and polkit treats a non-root asker differently; so the plug-in is built once more
# here for an owner user that is not root. "daemon" is always there on Debian (base-passwd), so
# no user has to be created on the machine for it.
set(MDNS_SD_POLKITD_OWNER daemon)
set(MDNS_SD_POLKITD_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/polkitd_owner)
# The owner user must reach the plug-in's directories, the host and its libraries, and a
# checkout may lie where only its owner can enter (a 0700 home, a mktemp -d folder). So they are
# staged under /tmp, in a directory of this build tree's own that each case makes afresh.
string(MD5 MDNS_SD_POLKITD_BUILD_HASH "${CMAKE_BINARY_DIR}")
string(SUBSTRING ${MDNS_SD_POLKITD_BUILD_HASH} 0 12 MDNS_SD_POLKITD_BUILD_HASH)
set(MDNS_SD_POLKITD_STAGE /tmp/mdns-sd-polkitd-${MDNS_SD_POLKITD_BUILD_HASH})
set(MDNS_SD_POLKITD_ROOT ${MDNS_SD_POLKITD_STAGE}/root)

add_library(netservices_mdns_sd_polkitd_owner SHARED EXCLUDE_FROM_ALL ${MDNS_SD_SOURCES})
target_include_directories(netservices_mdns_sd_polkitd_owner PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(netservices_mdns_sd_polkitd_owner PRIVATE
  MDNS_SD_CONFIG_DIR="${MDNS_SD_POLKITD_ROOT}/etc/mdnssd"
  MDNS_SD_RUN_DIR="${MDNS_SD_POLKITD_ROOT}/run/mdnssd"
  MDNS_SD_OWNER_USER="${MDNS_SD_POLKITD_OWNER}")
foreach(lib IN LISTS MDNSSD_PLATFORM_LIBS)
  if(TARGET ${lib})
    target_link_libraries(netservices_mdns_sd_polkitd_owner PRIVATE ${lib})
  endif()
endforeach()
target_link_libraries(netservices_mdns_sd_polkitd_owner PRIVATE PkgConfig::GLIB)
set_target_properties(netservices_mdns_sd_polkitd_owner PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${MDNS_SD_POLKITD_BUILD_DIR}/lib
  BUILD_RPATH ${CMAKE_BINARY_DIR}/lib
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/netservices_mdns_sd.map)
target_link_options(netservices_mdns_sd_polkitd_owner PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/netservices_mdns_sd.map -Wl,--as-needed)

# The shipped data files, generated for that owner the way the device build generates them.
set(MDNSSD_OWNER_USER_SAVED ${MDNSSD_OWNER_USER})
set(MDNSSD_OWNER_USER ${MDNS_SD_POLKITD_OWNER})
configure_file(${PROJECT_SOURCE_DIR}/data/com.vesk.MDNSSD.conf.in ${MDNS_SD_POLKITD_BUILD_DIR}/data/com.vesk.MDNSSD.conf @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/com.vesk.mdnssd.policy.in ${MDNS_SD_POLKITD_BUILD_DIR}/data/com.vesk.mdnssd.policy @ONLY)
set(MDNSSD_OWNER_USER ${MDNSSD_OWNER_USER_SAVED})

mdns_sd_add_gtest(NAME test_polkitd
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_polkitd.cpp
  DEFINES MDNS_SD_POLKITD_PLUGIN="$<TARGET_FILE:netservices_mdns_sd_polkitd_owner>"
          MDNS_SD_POLKITD_HOST="$<TARGET_FILE:netservices-host>"
          MDNS_SD_POLKITD_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
          MDNS_SD_POLKITD_STAGE="${MDNS_SD_POLKITD_STAGE}"
          MDNS_SD_POLKITD_OWNER="${MDNS_SD_POLKITD_OWNER}"
          MDNS_SD_POLKITD_CONFIG_DIR="${MDNS_SD_POLKITD_ROOT}/etc/mdnssd"
          MDNS_SD_POLKITD_RUN_DIR="${MDNS_SD_POLKITD_ROOT}/run/mdnssd"
          MDNS_SD_POLKITD_BUS_POLICY="${MDNS_SD_POLKITD_BUILD_DIR}/data/com.vesk.MDNSSD.conf"
          MDNS_SD_POLKITD_ACTIONS="${MDNS_SD_POLKITD_BUILD_DIR}/data/com.vesk.mdnssd.policy"
  TIMEOUT 180
  LABELS integration)
add_dependencies(test_polkitd netservices-host netservices_mdns_sd_polkitd_owner)
