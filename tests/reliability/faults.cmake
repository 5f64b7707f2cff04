# Fault, leak and garbage tests of the built plug-in: they need it built with local paths.
if(MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd")
  message(STATUS "Reliability tests need local MDNSSD_CONFIG_DIR/MDNSSD_RUN_DIR: not registered")
  return()
endif()

set(MDNS_SD_REL_DEFINES MDNS_SD_CONFIG_DIR="${MDNSSD_CONFIG_DIR}" MDNS_SD_RUN_DIR="${MDNSSD_RUN_DIR}")

# Preloaded into the host by a fault test: syncing a directory fails.
add_library(rel_fail_directory_sync SHARED ${CMAKE_CURRENT_LIST_DIR}/fail_directory_sync.c)
target_link_libraries(rel_fail_directory_sync PRIVATE ${CMAKE_DL_LIBS})

mdns_sd_add_gtest(NAME test_rel_faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_faults.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp
  DEFINES ${MDNS_SD_REL_DEFINES} MDNS_SD_FAIL_DIRECTORY_SYNC="$<TARGET_FILE:rel_fail_directory_sync>"
  RESOURCE_LOCK plugin_paths
  LABELS reliability
  TIMEOUT 180)
add_dependencies(test_rel_faults netservices-host netservices_mdns_sd rel_fail_directory_sync)

# One test: 100 lives of the plug-in in this process. Under valgrind (label "valgrind") it must
# show no definite leak; without, it still checks every life.
add_executable(test_rel_lifecycle ${CMAKE_CURRENT_LIST_DIR}/test_lifecycle.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp)
target_include_directories(test_rel_lifecycle PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(test_rel_lifecycle PRIVATE
  MDNS_SD_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}" MDNS_SD_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MDNS_SD_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}/test_rel_lifecycle.d" GTEST_HAS_EXCEPTIONS=0
  ${MDNS_SD_REL_DEFINES})
target_link_libraries(test_rel_lifecycle PRIVATE mdns_sd_test_support GTest::gtest GTest::gtest_main PkgConfig::GLIB ${CMAKE_DL_LIBS})
add_dependencies(test_rel_lifecycle netservices_mdns_sd)
mdns_sd_link_tsan_shim(test_rel_lifecycle)
find_program(MDNS_SD_VALGRIND valgrind)
# valgrind is native: a cross build repeats the lives under the emulator without it.
if(MDNS_SD_VALGRIND AND NOT MDNSSD_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME lifecycle_under_valgrind
    COMMAND ${MDNS_SD_VALGRIND} --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1
            --suppressions=/usr/share/glib-2.0/valgrind/glib.supp --num-callers=30
            $<TARGET_FILE:test_rel_lifecycle>)
  set_tests_properties(lifecycle_under_valgrind PROPERTIES
    LABELS "valgrind;reliability" TIMEOUT 600 RESOURCE_LOCK "plugin_paths;test_rel_lifecycle")
else()
  add_test(NAME lifecycle_repeated COMMAND test_rel_lifecycle)
  set_tests_properties(lifecycle_repeated PROPERTIES
    LABELS "reliability;tsan" TIMEOUT 300 RESOURCE_LOCK "plugin_paths;test_rel_lifecycle" ${MDNS_SD_TSAN_PROPERTIES})
endif()

mdns_sd_add_gtest(NAME test_rel_garbage_calls
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_garbage_calls.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp
  DEFINES ${MDNS_SD_REL_DEFINES}
  RESOURCE_LOCK plugin_paths
  LABELS reliability)
add_dependencies(test_rel_garbage_calls netservices-host netservices_mdns_sd)

# One test: the development host unloads and reloads the plug-in 100 times with a streamer wait
# out at each teardown. Under valgrind (label "valgrind") the host must show no invalid access
# and no definite leak; without, it still must not crash.
add_executable(test_rel_unload_cycles ${CMAKE_CURRENT_LIST_DIR}/test_unload_cycles.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp)
target_include_directories(test_rel_unload_cycles PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(test_rel_unload_cycles PRIVATE
  MDNS_SD_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}" MDNS_SD_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  MDNS_SD_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}/test_rel_unload_cycles.d" GTEST_HAS_EXCEPTIONS=0
  ${MDNS_SD_REL_DEFINES})
target_link_libraries(test_rel_unload_cycles PRIVATE mdns_sd_test_support GTest::gtest GTest::gtest_main PkgConfig::GLIB ${CMAKE_DL_LIBS})
add_dependencies(test_rel_unload_cycles netservices-host netservices_mdns_sd)
mdns_sd_link_tsan_shim(test_rel_unload_cycles)
if(MDNS_SD_VALGRIND AND NOT MDNSSD_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME unload_cycles_under_valgrind COMMAND test_rel_unload_cycles --gtest_filter=-*UnloadStress*)
  set_tests_properties(unload_cycles_under_valgrind PROPERTIES
    LABELS "valgrind;reliability" TIMEOUT 600 ENVIRONMENT "MDNS_SD_VALGRIND=${MDNS_SD_VALGRIND}"
    RESOURCE_LOCK "plugin_paths;test_rel_unload_cycles")
else()
  add_test(NAME unload_cycles COMMAND test_rel_unload_cycles --gtest_filter=-*UnloadStress*)
  set_tests_properties(unload_cycles PROPERTIES
    LABELS "reliability;tsan" TIMEOUT 300 RESOURCE_LOCK "plugin_paths;test_rel_unload_cycles" ${MDNS_SD_TSAN_PROPERTIES})
endif()
# The stress: 100 cycles in each context mode of the host under a flood of every kind of
# message; it runs natively, and under ASan/UBSan in the sanitizer build.
add_test(NAME unload_stress COMMAND test_rel_unload_cycles --gtest_filter=*UnloadStress*)
set_tests_properties(unload_stress PROPERTIES
  LABELS "reliability;stress;tsan" TIMEOUT 600 RESOURCE_LOCK "plugin_paths;test_rel_unload_cycles" ${MDNS_SD_TSAN_PROPERTIES})

mdns_sd_add_gtest(NAME test_rel_signal_order
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_signal_order.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp
  DEFINES ${MDNS_SD_REL_DEFINES}
  RESOURCE_LOCK plugin_paths
  LABELS reliability TSAN)
add_dependencies(test_rel_signal_order netservices-host netservices_mdns_sd)

mdns_sd_add_gtest(NAME test_rel_ifx_sharing
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ifx_sharing.cpp ${CMAKE_CURRENT_LIST_DIR}/rel_device.cpp
  LIBS ifx ${CMAKE_DL_LIBS}
  DEFINES ${MDNS_SD_REL_DEFINES}
  RESOURCE_LOCK plugin_paths
  LABELS reliability)
add_dependencies(test_rel_ifx_sharing netservices_mdns_sd)
