# The firmware image takes what `cmake --install` lays out under DESTDIR.
add_test(NAME install_layout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DDEST=${CMAKE_CURRENT_BINARY_DIR}/install-root
          -DPREFIX=${CMAKE_INSTALL_PREFIX} -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DDATADIR=${CMAKE_INSTALL_DATADIR}
          -DBINDIR=${CMAKE_INSTALL_BINDIR} -DOWNER=${MDNSSD_OWNER_USER}
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_install.cmake)
set_tests_properties(install_layout PROPERTIES LABELS integration RESOURCE_LOCK install_layout)

# The plug-in's directory under prefix /usr, as the README states it. GNUInstallDirs picks Debian's
# multiarch library directory for native builds only; a cross build keeps lib.
if(CMAKE_CROSSCOMPILING)
  set(MDNS_SD_INSTALL_MULTIARCH "")
else()
  set(MDNS_SD_INSTALL_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
endif()
add_test(NAME install_path
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/install-path
          -DARCH=${MDNS_SD_INSTALL_MULTIARCH}
          -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_install_path.cmake)
set_tests_properties(install_path PROPERTIES LABELS integration)
