# Fault, leak and garbage tests of the built plug-in: they need it built with local paths.
if(MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd")
  message(STATUS "Reliability tests need local MDNSSD_CONFIG_DIR/MDNSSD_RUN_DIR: not registered")
  return()
endif()

set(MDNS_SD_REL_DEFINES MDNS_SD_CONFIG_DIR="${MDNSSD_CONFIG_DIR}" MDNS_SD_RUN_DIR="${MDNSSD_RUN_DIR}")

mdns_sd_add_gtest(NAME test_rel_faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_faults.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp
  DEFINES ${MDNS_SD_REL_DEFINES}
  RESOURCE_LOCK plugin_paths
  LABELS reliability
  TIMEOUT 180)
add_dependencies(test_rel_faults netservices-host netservices_mdns_sd)
