# The built plug-in under the development host behind a bus proxy that stalls, refuses, half
# answers or drops: bounds on how long the host's loop is held, and the recovery afterwards.
mdns_sd_add_gtest(NAME test_rel_bus_stalls
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bus_stalls.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp
  DEFINES MDNS_SD_CONFIG_DIR="${MDNSSD_CONFIG_DIR}" MDNS_SD_RUN_DIR="${MDNSSD_RUN_DIR}"
  RESOURCE_LOCK plugin_paths
  LABELS reliability TSAN
  TIMEOUT 900)
add_dependencies(test_rel_bus_stalls netservices-host netservices_mdns_sd)
