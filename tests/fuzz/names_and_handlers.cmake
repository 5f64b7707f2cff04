if(MDNSSD_FUZZ)
  include(${PROJECT_SOURCE_DIR}/cmake/MdnsSdFuzzing.cmake)

  mdns_sd_add_fuzzer(NAME fuzz_friendly_name SECONDS 25
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_friendly_name.cpp ${MDNS_SD_UTIL_SOURCES}
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_client.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_common.cpp
    LIBS ifx)

  # The two interfaces over the real bus layer and friendly name rules, on a private bus the
  # fuzzer starts; the manager and the authorisation library are the fuzzer's own. The bus
  # layer's registration is seen through the linker so that the fuzzer reaches the vtable and
  # the handlers directly.
  mdns_sd_add_fuzzer(NAME fuzz_dbus_handlers SECONDS 30
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dbus_handlers.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_common.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus.cpp
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_legacy.cpp ${MDNS_SD_UTIL_SOURCES}
            ${PROJECT_SOURCE_DIR}/src/mdns_sd_dbus_client.cpp
    LIBS ifx -Wl,--wrap=g_dbus_connection_register_object)
endif()
