if(MDNSSD_FUZZ)
  include(${PROJECT_SOURCE_DIR}/cmake/MdnsSdFuzzing.cmake)
  mdns_sd_add_fuzzer(NAME fuzz_config_file
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_config_file.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_storage.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/fake_passwd.cpp
    LIBS filekit
    DEFINES MDNS_SD_CONFIG_DIR="${CMAKE_CURRENT_BINARY_DIR}/fuzz_config_file.d/etc/mdnssd"
            MDNS_SD_OWNER_USER="fuzz-owner")
endif()
