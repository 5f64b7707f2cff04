# Configuration writes interrupted by SIGKILL: a writer child and the test that kills it, both
# built from the storage module over the real file utility library, in their own directory.
set(MDNS_SD_KILLED_WRITES_DEFINES
  MDNS_SD_CONFIG_DIR="${CMAKE_CURRENT_BINARY_DIR}/test_rel_killed_writes.d/etc/mdnssd"
  MDNS_SD_OWNER_USER="config-owner")

add_executable(rel_storage_writer
  ${CMAKE_CURRENT_LIST_DIR}/storage_writer.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_storage.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/fake_passwd.cpp)
target_include_directories(rel_storage_writer PRIVATE
  ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(rel_storage_writer PRIVATE ${MDNS_SD_KILLED_WRITES_DEFINES})
target_link_libraries(rel_storage_writer PRIVATE PkgConfig::GLIB filekit)
set_target_properties(rel_storage_writer PROPERTIES BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")

mdns_sd_add_gtest(NAME test_rel_killed_writes
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_killed_writes.cpp ${PROJECT_SOURCE_DIR}/src/mdns_sd_storage.cpp
          # Named here, not only through the support library: a sanitizer runtime linked first
          # would otherwise answer the owner lookup.
          ${PROJECT_SOURCE_DIR}/tests/support/fake_passwd.cpp
  LIBS filekit
  DEFINES ${MDNS_SD_KILLED_WRITES_DEFINES} MDNS_SD_STORAGE_WRITER="$<TARGET_FILE:rel_storage_writer>"
  LABELS reliability
  TIMEOUT 300)
add_dependencies(test_rel_killed_writes rel_storage_writer)
