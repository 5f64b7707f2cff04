mdns_sd_add_gtest(NAME test_mdns_sd_plugin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_plugin.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_plugin.cpp)
