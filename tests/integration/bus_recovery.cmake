# The built plug-in's bus connections dropped under it: they need it built with local paths.
if(NOT (MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd"))
  mdns_sd_add_gtest(NAME test_bus_recovery
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bus_recovery.cpp ${PROJECT_SOURCE_DIR}/tests/reliability/rel_device.cpp
    DEFINES MDNS_SD_CONFIG_DIR="${MDNSSD_CONFIG_DIR}" MDNS_SD_RUN_DIR="${MDNSSD_RUN_DIR}"
    RESOURCE_LOCK plugin_paths
    LABELS integration TSAN)
  target_include_directories(test_bus_recovery PRIVATE ${PROJECT_SOURCE_DIR}/tests/reliability)
  add_dependencies(test_bus_recovery netservices-host netservices_mdns_sd)
endif()
