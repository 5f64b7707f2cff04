# Tests that run the built plug-in need it built with local paths (scripts/test.sh does that).
if(MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd")
  message(STATUS "Plug-in integration tests need local MDNSSD_CONFIG_DIR/MDNSSD_RUN_DIR: not registered")
else()
  mdns_sd_add_gtest(NAME test_host
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host.cpp
    DEFINES MDNS_SD_CONFIG_DIR="${MDNSSD_CONFIG_DIR}" MDNS_SD_RUN_DIR="${MDNSSD_RUN_DIR}"
    RESOURCE_LOCK plugin_paths
    LABELS integration)
  add_dependencies(test_host netservices-host netservices_mdns_sd)
endif()

mdns_sd_add_gtest(NAME test_plugin_symbols
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_plugin_symbols.cpp
  DEFINES MDNS_SD_PLUGIN_PATH="$<TARGET_FILE:netservices_mdns_sd>")
add_dependencies(test_plugin_symbols netservices_mdns_sd)

if(NOT (MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd"))
  mdns_sd_add_gtest(NAME test_end_to_end
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_end_to_end.cpp ${PROJECT_SOURCE_DIR}/tests/reliability/rel_device.cpp
    DEFINES MDNS_SD_CONFIG_DIR="${MDNSSD_CONFIG_DIR}" MDNS_SD_RUN_DIR="${MDNSSD_RUN_DIR}"
    RESOURCE_LOCK plugin_paths
    LABELS integration)
  target_include_directories(test_end_to_end PRIVATE ${PROJECT_SOURCE_DIR}/tests/reliability)
  add_dependencies(test_end_to_end netservices-host netservices_mdns_sd)
endif()
