# The shipped bus policy's rule on message types, with callers of another user.
mdns_sd_add_gtest(NAME test_bus_policy_sends
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bus_policy_sends.cpp
  DEFINES MDNS_SD_SHIPPED_BUS_POLICY="${CMAKE_BINARY_DIR}/data/com.vesk.MDNSSD.conf"
  LABELS integration)
