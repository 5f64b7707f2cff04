mdns_sd_add_gtest(NAME test_filekit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_filekit.cpp
  LIBS filekit
  LABELS platform)
