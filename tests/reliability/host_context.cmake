# The built plug-in in this process on a main context of the host's own, with its bus
# connections dropped under it. Like the other tests of the built plug-in it needs local paths.
if(MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd")
  return()
endif()
mdns_sd_add_gtest(NAME test_rel_host_context
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_context.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp
  DEFINES MDNS_SD_CONFIG_DIR="${MDNSSD_CONFIG_DIR}" MDNS_SD_RUN_DIR="${MDNSSD_RUN_DIR}"
  RESOURCE_LOCK plugin_paths
  LABELS reliability TSAN
  TIMEOUT 120)
target_include_directories(test_rel_host_context PRIVATE ${PROJECT_SOURCE_DIR}/tests/reliability)
target_link_libraries(test_rel_host_context PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(test_rel_host_context netservices_mdns_sd)
