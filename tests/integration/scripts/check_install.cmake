# Installs the default components, then the stand-ins, into a fresh DESTDIR and checks the layout.
file(REMOVE_RECURSE ${DEST})
set(root ${DEST}${PREFIX})

function(run_install)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DEST} ${CMAKE_COMMAND} --install ${BUILD_DIR} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${ARGN} failed: ${rc}")
  endif()
endfunction()

function(expect_files present)
  foreach(f IN LISTS ARGN)
    if(present AND NOT EXISTS ${root}/${f})
      message(FATAL_ERROR "missing from the image: ${f}")
    elseif(NOT present AND EXISTS ${root}/${f})
      message(FATAL_ERROR "installed although not asked for: ${f}")
    endif()
  endforeach()
endfunction()

set(device_files
  ${LIBDIR}/netservices/libnetservices_mdns_sd.so
  ${DATADIR}/polkit-1/actions/com.vesk.mdnssd.policy
  ${DATADIR}/dbus-1/system.d/com.vesk.MDNSSD.conf)
set(standin_files
  ${LIBDIR}/netservices/libfilekit.so
  ${LIBDIR}/netservices/libifx.so
  ${LIBDIR}/netservices/libperm.so
  ${LIBDIR}/netservices/libpolicykit_keytree.so
  ${BINDIR}/netservices-host)

run_install()
expect_files(TRUE ${device_files})
expect_files(FALSE ${standin_files})

# Both data files are generated for the configured owner user.
file(READ ${root}/${DATADIR}/polkit-1/actions/com.vesk.mdnssd.policy actions)
string(REGEX MATCHALL "<annotate key=\"org.freedesktop.policykit.owner\">unix-user:${OWNER}</annotate>" owned "${actions}")
list(LENGTH owned owned_count)
if(NOT owned_count EQUAL 3)
  message(FATAL_ERROR "the three polkit actions must be owned by unix-user:${OWNER}, found ${owned_count}")
endif()
file(READ ${root}/${DATADIR}/dbus-1/system.d/com.vesk.MDNSSD.conf bus_policy)
if(NOT bus_policy MATCHES "<policy user=\"${OWNER}\">")
  message(FATAL_ERROR "the bus policy does not name the owner user ${OWNER}")
endif()
foreach(text IN ITEMS "${actions}" "${bus_policy}")
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "an installed data file kept a placeholder: ${CMAKE_MATCH_0}")
  endif()
endforeach()
run_install(--component standins)
expect_files(TRUE ${standin_files})
message(STATUS "install layout ok")
