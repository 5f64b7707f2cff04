# The manager and the monitor with the queries and the network library replaced by recording fakes.
set(MDNS_SD_MANAGER_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR})
function(mdns_sd_manager_test name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  mdns_sd_add_gtest(NAME ${name}
    SOURCES ${M_SOURCES}
    LIBS ${M_LIBS}
    DEFINES MDNS_SD_CONFIG_DIR="${MDNS_SD_MANAGER_TEST_DIR}/${name}.d/etc/mdnssd"
            MDNS_SD_RUN_DIR="${MDNS_SD_MANAGER_TEST_DIR}/${name}.d/run/mdnssd"
            MDNS_SD_OWNER_USER="mdns-test-owner")
endfunction()

mdns_sd_manager_test(test_mdns_sd_manager_services
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_manager_services.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_services_file.cpp
          ${PROJECT_SOURCE_DIR}/tests/fakes/fake_util.cpp
  LIBS policykit_keytree)
target_include_directories(test_mdns_sd_manager_services PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)

mdns_sd_manager_test(test_mdns_sd_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_manager.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_manager.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_services_file.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_storage.cpp
          ${PROJECT_SOURCE_DIR}/tests/fakes/fake_util.cpp
  LIBS filekit policykit_keytree)
target_include_directories(test_mdns_sd_manager PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)

mdns_sd_add_gtest(NAME test_mdns_sd_net_device_monitor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_net_device_monitor.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_net_device_monitor.cpp
          ${PROJECT_SOURCE_DIR}/tests/fakes/fake_ifx.cpp)
target_include_directories(test_mdns_sd_net_device_monitor PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)

if(TARGET ifx)
  mdns_sd_manager_test(test_mdns_sd_net_device_monitor_netns
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_net_device_monitor_netns.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_net_device_monitor.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_manager.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_services_file.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_storage.cpp
            ${PROJECT_SOURCE_DIR}/tests/fakes/fake_util.cpp
    LIBS filekit policykit_keytree ifx)
  target_include_directories(test_mdns_sd_net_device_monitor_netns PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/src/mdns_sd_util.cpp AND EXISTS ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_client.cpp)
  mdns_sd_manager_test(test_mdns_sd_manager_bus
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_manager_bus.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_manager.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_services_file.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_storage.cpp
            ${MDNS_SD_UTIL_SOURCES}
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_client.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_common.cpp
            ${PROJECT_SOURCE_DIR}/tests/fakes/fake_ifx.cpp
    LIBS filekit policykit_keytree)
  target_include_directories(test_mdns_sd_manager_bus PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
endif()
