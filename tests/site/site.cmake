# A small site: 10 devices on one bridge, each with its own bus, avahi-daemon and plug-in, browsed
# by a client; cold start, switch restart, rename storm, disable and enable half, two devices given
# the same name (both must end announced, one with " (2)"), and the devices' own links down and
# up (each device's own MAC must come back), each checked for exactness (every entry the devices'
# responders announce from their files seen by the client, nothing else). Needs root (skipped
# otherwise). Each device's files are bind-mounted over the plug-in's paths in its own mount
# namespace, so the other tests that use those paths are not disturbed.
if(NOT (MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd")
   AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME site_scenarios
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/sim/site_sim.py --build ${CMAKE_BINARY_DIR}
            --devices 10 --scenarios 1,2,3,4,7,8 --check
            --out ${CMAKE_BINARY_DIR}/site-report --log-dir ${CMAKE_BINARY_DIR}/site-log
            --state-file ${CMAKE_BINARY_DIR}/site-test/site.json)
  set_tests_properties(site_scenarios PROPERTIES
    LABELS site SKIP_RETURN_CODE 77 RESOURCE_LOCK site TIMEOUT 240)
endif()
