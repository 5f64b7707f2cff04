# The shipped bus policy loaded into a private bus daemon, checked with callers of another user.
set(MDNS_SD_DBUS_POLICY_WORK_DIR ${CMAKE_CURRENT_BINARY_DIR}/test_mdns_sd_dbus_policy.d)
# The same policy with "nobody" as the owner user, so that the owner's rights can be exercised.
set(MDNSSD_OWNER_USER_SAVED ${MDNSSD_OWNER_USER})
set(MDNSSD_OWNER_USER nobody)
configure_file(${PROJECT_SOURCE_DIR}/data/com.vesk.MDNSSD.conf.in ${MDNS_SD_DBUS_POLICY_WORK_DIR}/owner-nobody.conf @ONLY)
set(MDNSSD_OWNER_USER ${MDNSSD_OWNER_USER_SAVED})

mdns_sd_add_gtest(NAME test_mdns_sd_dbus_policy
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_dbus_policy.cpp
          ${PROJECT_SOURCE_DIR}/tests/unit/mdns_sd_dbus_test_env.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_common.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_connection.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus.cpp
          ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_legacy.cpp
          ${PROJECT_SOURCE_DIR}/tests/fakes/fake_manager.cpp
          ${PROJECT_SOURCE_DIR}/tests/fakes/fake_util.cpp
  LIBS perm
       -Wl,--wrap=g_dbus_address_get_for_bus_sync -Wl,--wrap=g_dbus_address_get_stream_sync
       -Wl,--wrap=g_dbus_connection_register_object -Wl,--wrap=g_dbus_connection_unregister_object
       -Wl,--wrap=g_dbus_node_info_new_for_xml
  DEFINES MDNS_SD_POLKIT_FAKE="${PROJECT_SOURCE_DIR}/tests/fakes/polkitd_subject.py"
          MDNS_SD_SHIPPED_BUS_POLICY="${CMAKE_BINARY_DIR}/data/com.vesk.MDNSSD.conf"
          MDNS_SD_OWNER_NOBODY_BUS_POLICY="${MDNS_SD_DBUS_POLICY_WORK_DIR}/owner-nobody.conf"
          MDNS_SD_POLKIT_ACTIONS="${CMAKE_BINARY_DIR}/data/com.vesk.mdnssd.policy"
          MDNS_SD_ACTIONS_OWNER="${MDNSSD_OWNER_USER}"
  LABELS integration)
target_include_directories(test_mdns_sd_dbus_policy PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes ${PROJECT_SOURCE_DIR}/tests/unit)
