# The device's announcements as a browsing client sees them: namespaces, real avahi-daemons,
# the plug-in under netservices-host (needs root; skipped otherwise). It uses the plug-in's
# compiled-in paths, so it holds the same lock as the other tests that do.
if(NOT (MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd"))
  foreach(group Announcements Control Network Adapter)
    add_test(NAME wire_${group}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_wire.py
              --host $<TARGET_FILE:netservices-host> --plugin $<TARGET_FILE:netservices_mdns_sd>
              --config-dir ${MDNSSD_CONFIG_DIR} --run-dir ${MDNSSD_RUN_DIR}
              "--emulator=${MDNS_SD_TEST_EMULATOR}" ${group})
    # The adapter's own tests leave the plug-in's paths alone.
    set(lock plugin_paths)
    if(group STREQUAL "Adapter")
      set(lock wire_Adapter)
    endif()
    set_tests_properties(wire_${group} PROPERTIES
      LABELS wire SKIP_RETURN_CODE 77 RESOURCE_LOCK ${lock} TIMEOUT 400)
  endforeach()
endif()
