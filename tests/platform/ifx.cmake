# The network device library against the real kernel; the cases make their own network namespace.
mdns_sd_add_gtest(NAME test_ifx
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ifx.cpp
  LIBS ifx
  LABELS platform)
