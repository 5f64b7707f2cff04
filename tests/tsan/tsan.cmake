# The thread-sanitizer tier: in a MDNSSD_SANITIZE=thread build, the tests labelled "tsan" (the
# lifecycle, unload, bus recovery, signal-order and bus-load tests) write every report into one
# directory; this fixture empties it first and judges it last. A report whose racing stacks show
# a frame of this project fails; one with GLib frames only must be listed with its reason in
# glib.supp.
if(MDNSSD_SANITIZE STREQUAL "thread")
  add_test(NAME tsan_reports_clear
    COMMAND /bin/sh -c "rm -rf '${MDNS_SD_TSAN_REPORTS}' && mkdir -p '${MDNS_SD_TSAN_REPORTS}'")
  set_tests_properties(tsan_reports_clear PROPERTIES LABELS tsan FIXTURES_SETUP tsan_reports)
  add_test(NAME tsan_reports
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_reports.py
            ${MDNS_SD_TSAN_REPORTS} ${CMAKE_CURRENT_LIST_DIR}/glib.supp ${PROJECT_SOURCE_DIR})
  set_tests_properties(tsan_reports PROPERTIES LABELS tsan FIXTURES_CLEANUP tsan_reports)
endif()
