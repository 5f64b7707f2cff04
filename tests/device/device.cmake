# The plug-in that ships, run as the device runs it (needs root; skipped otherwise): the build is
# installed into an image with `cmake --install`, the image is checked against the README's table,
# and then the image's host and plug-in run end to end in private mount and network namespaces
# at the device's own paths (tests/device/test_device.py). Only a build with the device's paths
# and prefix is the one that ships.
if(NOT (MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" AND MDNSSD_RUN_DIR STREQUAL "/run/mdnssd"
        AND CMAKE_INSTALL_PREFIX STREQUAL "/usr"))
  message(STATUS "The device tier needs the device's paths and prefix /usr: not registered")
  return()
endif()
find_program(MDNS_SD_READELF NAMES ${CMAKE_READELF} readelf REQUIRED)
set(MDNS_SD_DEVICE_ARGS
  --build ${CMAKE_BINARY_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/device
  --prefix ${CMAKE_INSTALL_PREFIX} --libdir ${CMAKE_INSTALL_LIBDIR} --owner ${MDNSSD_OWNER_USER}
  --config-dir ${MDNSSD_CONFIG_DIR} --run-dir ${MDNSSD_RUN_DIR} --keytree-file ${MDNSSD_KEYTREE_PARAMS_FILE}
  --readelf ${MDNS_SD_READELF} "--emulator=${MDNS_SD_TEST_EMULATOR}")
add_test(NAME device_image
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_device.py image ${MDNS_SD_DEVICE_ARGS})
set_tests_properties(device_image PROPERTIES
  LABELS device FIXTURES_SETUP device_image RESOURCE_LOCK device_image TIMEOUT 120)
foreach(group Lifecycle Settings Network)
  add_test(NAME device_${group}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_device.py scenarios ${MDNS_SD_DEVICE_ARGS} ${group})
  set_tests_properties(device_${group} PROPERTIES
    LABELS device FIXTURES_REQUIRED device_image RESOURCE_LOCK device_image SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
# What an image is made of, for a build that runs this tier only (a cross build, say):
# cmake --build BUILD --target device-tier
add_custom_target(device-tier)
add_dependencies(device-tier netservices_mdns_sd netservices-host)
foreach(lib IN LISTS MDNSSD_PLATFORM_LIBS)
  if(TARGET ${lib} AND NOT MDNSSD_USE_DEVICE_LIBS)
    add_dependencies(device-tier ${lib})
  endif()
endforeach()
