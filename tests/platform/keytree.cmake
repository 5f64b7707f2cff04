# The library's source is built into the test so that its default file lies in the test's own tree.
mdns_sd_add_gtest(NAME test_keytree
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_keytree.cpp ${PROJECT_SOURCE_DIR}/platform/keytree/keytree.c
  DEFINES KEYTREE_DEFAULT_PARAMS_FILE="${CMAKE_CURRENT_BINARY_DIR}/test_keytree.d/default_params")
