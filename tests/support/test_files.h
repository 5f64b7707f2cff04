/* Small file and shell helpers the tests share. */
#ifndef MDNS_SD_TEST_FILES_H
#define MDNS_SD_TEST_FILES_H

#include <string>

namespace mdns_sd::test {

/* The whole file, or "<absent>" when it cannot be read, so a comparison shows which it was. */
std::string read_file(const std::string &path);

/* The services file at @path as read_file() gives it; a file that the responder would refuse
 * (services_reader.h) also fails the current test, with the reason. */
std::string read_services_file(const std::string &path);

/* Runs @cmd through the shell and fails the current test unless it exits 0. */
void sh(const std::string &cmd);

} // namespace mdns_sd::test

#endif
