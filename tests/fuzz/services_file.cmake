if(MDNSSD_FUZZ)
  include(${PROJECT_SOURCE_DIR}/cmake/MdnsSdFuzzing.cmake)
  # The services file text from fuzzed facts, read back with the test-side reader; the parameter
  # library is the fuzzer's own, the device queries the recording fakes.
  mdns_sd_add_fuzzer(NAME fuzz_services_file
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_services_file.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_services_file.cpp
            ${PROJECT_SOURCE_DIR}/tests/fakes/fake_util.cpp ${PROJECT_SOURCE_DIR}/tests/support/services_reader.cpp
    DEFINES MDNS_SD_RUN_DIR="${CMAKE_CURRENT_BINARY_DIR}/fuzz_services_file.d/run/mdnssd")
  target_include_directories(fuzz_services_file PRIVATE ${PROJECT_SOURCE_DIR}/tests/fakes)
endif()
