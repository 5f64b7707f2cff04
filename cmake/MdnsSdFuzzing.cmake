# mdns_sd_add_fuzzer(NAME <name> SOURCES <files...> [LIBS ..] [DEFINES ..])
# A libFuzzer target, plus a short bounded CTest run of it (label "fuzz"). Clang only.
# `cmake --build <dir> --target fuzzers` builds them all; `ctest -L fuzz` runs them.
set(MDNSSD_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzzer runs under ctest")
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()

function(mdns_sd_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS" "SOURCES;LIBS;DEFINES" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS ${MDNSSD_FUZZ_SECONDS})
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  add_dependencies(fuzzers ${F_NAME})
  target_include_directories(${F_NAME} PRIVATE
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${F_NAME} PRIVATE MDNS_SD_TEST_WORK_DIR="${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.d" ${F_DEFINES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize=enum)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE PkgConfig::GLIB ${F_LIBS})
  set_target_properties(${F_NAME} PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${F_NAME}
    COMMAND ${F_NAME} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus}
            ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${F_NAME})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600 RESOURCE_LOCK ${F_NAME})
endfunction()
