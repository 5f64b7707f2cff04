/* Link-time stand-in for getpwnam(): a test binary that uses these functions answers user
 * lookups from here instead of the system's user database. */
#ifndef MDNS_SD_TEST_FAKE_PASSWD_H
#define MDNS_SD_TEST_FAKE_PASSWD_H

#include <sys/types.h>

namespace mdns_sd::test::fake_passwd {

/* Every lookup of @name yields @uid (the default: any name yields the caller's own uid). */
void set_user(const char *name, uid_t uid);
/* Lookups find no entry; @err is left in errno (0: "no such user"). */
void set_missing(int err);
/* Back to the default. */
void reset();

} // namespace mdns_sd::test::fake_passwd

#endif
