/* Running the build's own programs from a test. A cross build runs its tests under user-mode
 * emulation, and without a binfmt handler the kernel cannot exec a target binary itself, so
 * every child that is one of the build's programs goes through the same emulator as the test. */
#ifndef MDNS_SD_TEST_EMULATOR_H
#define MDNS_SD_TEST_EMULATOR_H

#include <string>
#include <vector>

namespace mdns_sd::test {

/* @argv with the build's emulator command in front (unchanged in a native build). */
std::vector<std::string> target_command(std::vector<std::string> argv);

/* The death test style for a process with threads: "threadsafe" re-executes the test binary,
 * which only works where the kernel can run it; under emulation the child is forked only
 * ("fast"), with the same assertions. */
const char *threadsafe_death_test_style();

} // namespace mdns_sd::test

#endif
