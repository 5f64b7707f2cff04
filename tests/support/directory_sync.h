/* A failing directory sync, as a medium may refuse it after the rename went through: a test
 * program that uses fail_directory_sync gets the fsync() of directory_sync.cpp in place of the
 * C library's, which fails with EIO on a directory while the flag is set. Files still sync. */
#ifndef MDNS_SD_TEST_DIRECTORY_SYNC_H
#define MDNS_SD_TEST_DIRECTORY_SYNC_H

namespace mdns_sd::test {

extern bool fail_directory_sync;

} // namespace mdns_sd::test

#endif
