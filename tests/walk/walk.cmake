# Random walks over the real device (tests/walk/walk.py): the plug-in under netservices-host in a
# namespace pair with the fakes of tests/fakes, each step checked against the model. Fixed seeds
# and no example database, so that a run repeats; needs root (skipped otherwise). They use the
# plug-in's compiled-in paths, so they hold the same lock as the other tests that do.
if(MDNSSD_CONFIG_DIR STREQUAL "/etc/mdnssd" OR MDNSSD_RUN_DIR STREQUAL "/run/mdnssd")
  return()
endif()
# A walk of a few hundred steps under user-mode emulation would take most of an hour.
if(CMAKE_CROSSCOMPILING)
  message(STATUS "The walk tier drives the development machine's host natively: not registered in a cross build")
  return()
endif()

# Preloaded into the host: storage faults the walk switches on and off.
add_library(walk_storage_faults SHARED ${CMAKE_CURRENT_LIST_DIR}/storage_faults.c)
target_link_libraries(walk_storage_faults PRIVATE ${CMAKE_DL_LIBS})

set(walk_command /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/walk.py
    --host $<TARGET_FILE:netservices-host> --plugin $<TARGET_FILE:netservices_mdns_sd>
    --config-dir ${MDNSSD_CONFIG_DIR} --run-dir ${MDNSSD_RUN_DIR}
    --bus-policy ${PROJECT_BINARY_DIR}/data/com.vesk.MDNSSD.conf)

if(MDNSSD_SANITIZE STREQUAL "thread")
  # A short walk; no storage shim, which the thread sanitizer's runtime would not let come first.
  # The seed is one whose walk takes most rules (some seeds repeat one rule all the way).
  add_test(NAME walk_tsan COMMAND ${walk_command} --seed 10 --examples 1 --steps 100
           --out ${CMAKE_CURRENT_BINARY_DIR}/walk_tsan.d)
  set_tests_properties(walk_tsan PROPERTIES
    LABELS "walk;tsan" SKIP_RETURN_CODE 77 RESOURCE_LOCK plugin_paths TIMEOUT 400 ${MDNS_SD_TSAN_PROPERTIES})
  return()
endif()

# Two walks of 75 steps each per seed: 453 steps in all, 116 s on 2 cores (median of 3).
foreach(seed 1 2 3)
  add_test(NAME walk_seed_${seed}
    COMMAND ${walk_command} --shim $<TARGET_FILE:walk_storage_faults> --seed ${seed} --examples 2 --steps 75
            --out ${CMAKE_CURRENT_BINARY_DIR}/walk_seed_${seed}.d)
  set_tests_properties(walk_seed_${seed} PROPERTIES
    LABELS walk SKIP_RETURN_CODE 77 RESOURCE_LOCK plugin_paths TIMEOUT 400)
endforeach()
