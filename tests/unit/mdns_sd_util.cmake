# The queries talk to fake peers on a private bus; the network device library is the recording
# link-time fake.
set(MDNS_SD_UTIL_TEST_SOURCES
  ${MDNS_SD_UTIL_SOURCES}
  ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_client.cpp
  ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_common.cpp
  ${PROJECT_SOURCE_DIR}/tests/fakes/fake_ifx.cpp)
foreach(t names services capabilities)
  mdns_sd_add_gtest(NAME test_mdns_sd_util_${t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_util_${t}.cpp ${MDNS_SD_UTIL_TEST_SOURCES})
  target_include_directories(test_mdns_sd_util_${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
endforeach()
mdns_sd_add_gtest(NAME test_mdns_sd_dbus_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_dbus_client.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_client.cpp)
