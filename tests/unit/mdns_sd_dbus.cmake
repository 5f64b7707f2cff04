# The D-Bus service on a real private bus. The GDBus entry points below are seen through the
# linker so that tests reach the registered vtable, inject failures and watch completions.
set(MDNS_SD_DBUS_TEST_WRAPS
  -Wl,--wrap=g_dbus_address_get_for_bus_sync
  -Wl,--wrap=g_dbus_address_get_stream_sync
  -Wl,--wrap=g_dbus_connection_register_object
  -Wl,--wrap=g_dbus_connection_unregister_object
  -Wl,--wrap=g_dbus_node_info_new_for_xml)

mdns_sd_add_gtest(NAME test_mdns_sd_dbus_common
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_dbus_common.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mdns_sd_dbus_test_env.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_common.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_connection.cpp
  LIBS ${MDNS_SD_DBUS_TEST_WRAPS})

mdns_sd_add_gtest(NAME test_mdns_sd_dbus
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_dbus.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mdns_sd_dbus_test_env.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_common.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_connection.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_legacy.cpp
          ${PROJECT_SOURCE_DIR}/tests/fakes/fake_manager.cpp
          ${PROJECT_SOURCE_DIR}/tests/fakes/fake_util.cpp
  LIBS perm ${MDNS_SD_DBUS_TEST_WRAPS}
  DEFINES MDNS_SD_POLKIT_FAKE="${PROJECT_SOURCE_DIR}/tests/fakes/polkitd_subject.py")
target_include_directories(test_mdns_sd_dbus PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes ${CMAKE_CURRENT_LIST_DIR})
