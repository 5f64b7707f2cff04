mdns_sd_add_gtest(NAME test_mdns_sd_storage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mdns_sd_storage.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_storage.cpp
  LIBS filekit ${CMAKE_DL_LIBS}
  DEFINES MDNS_SD_CONFIG_DIR="${CMAKE_CURRENT_BINARY_DIR}/test_mdns_sd_storage.d/etc/mdnssd"
          MDNS_SD_OWNER_USER="mdns-test-owner")
