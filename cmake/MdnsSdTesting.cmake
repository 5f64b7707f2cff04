# mdns_sd_add_gtest(NAME <name> SOURCES <files...> [LIBS <libs...>] [DEFINES <defs...>]
#                   [LABELS <label>] [TSAN] [RESOURCE_LOCK <lock>] [TIMEOUT <s>])
# Without LABELS a test gets MDNS_SD_TIER_LABEL when the including tier sets it.
# Builds one GoogleTest executable and registers its cases with CTest. Sources are compiled into
# the test, so module sources can be built with test paths and link-time fakes. The shared
# support library (log capture, private bus, fake passwd) is always linked. With TSAN the cases
# belong to the thread-sanitizer tier: in a MDNSSD_SANITIZE=thread build their label is "tsan"
# (discovered tests take one label only) and they write their reports for tests/tsan.
include(GoogleTest)
find_package(GTest REQUIRED)

function(mdns_sd_add_gtest)
  cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;DEFINES;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${T_NAME} PRIVATE
    MDNS_SD_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
    MDNS_SD_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MDNS_SD_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.d"
    ${T_DEFINES})
  # GoogleTest itself needs exceptions off to agree with our flags.
  target_compile_definitions(${T_NAME} PRIVATE GTEST_HAS_EXCEPTIONS=0)
  target_link_libraries(${T_NAME} PRIVATE mdns_sd_test_support GTest::gtest GTest::gtest_main PkgConfig::GLIB ${T_LIBS})
  set_target_properties(${T_NAME} PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  mdns_sd_link_tsan_shim(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  # Unlabelled tests carry their tier's label.
  if(NOT T_LABELS AND MDNS_SD_TIER_LABEL)
    set(T_LABELS ${MDNS_SD_TIER_LABEL})
  endif()
  if(T_TSAN AND MDNSSD_SANITIZE STREQUAL "thread")
    list(APPEND props LABELS tsan ${MDNS_SD_TSAN_PROPERTIES})
  elseif(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Cases of one binary share its work directory, so they never run at the same time. A test that
  # names a lock shares that one instead (one name: discovered tests cannot carry a list); it
  # serialises the binary's own cases too.
  if(T_RESOURCE_LOCK)
    list(LENGTH T_RESOURCE_LOCK n)
    if(n GREATER 1)
      message(FATAL_ERROR "${T_NAME}: give one RESOURCE_LOCK, not ${T_RESOURCE_LOCK}")
    endif()
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  else()
    list(APPEND props RESOURCE_LOCK ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()
