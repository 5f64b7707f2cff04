# The simulated device run as a user runs it, as a subprocess; it needs the plug-in built with local paths.
if(MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd")
  return()
endif()
# The simulated device is a tool of the development machine: it starts the host natively.
if(CMAKE_CROSSCOMPILING)
  message(STATUS "test_device_sim runs the development machine's simulated device: not registered in a cross build")
  return()
endif()
add_test(NAME test_device_sim
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_device_sim.py ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_BINARY_DIR}/test_device_sim.d)
set_tests_properties(test_device_sim PROPERTIES
  LABELS reliability TIMEOUT 300 RESOURCE_LOCK plugin_paths)
