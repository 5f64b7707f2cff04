# Twenty clients against the built plug-in while its connections and peers fail: it needs the
# plug-in built with local paths.
if(MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd")
  return()
endif()
mdns_sd_add_gtest(NAME test_rel_bus_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bus_load.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp
  DEFINES MDNS_SD_CONFIG_DIR="${MDNSSD_CONFIG_DIR}" MDNS_SD_RUN_DIR="${MDNSSD_RUN_DIR}"
  RESOURCE_LOCK plugin_paths
  LABELS reliability TSAN
  TIMEOUT 300)
add_dependencies(test_rel_bus_load netservices-host netservices_mdns_sd)
