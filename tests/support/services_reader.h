/* The services file as the external responder reads it: what it announces, or why it refuses the
 * whole file. Written from the responder's reading rules, so that a test can check that what the
 * plug-in writes is announced as meant. */
#ifndef MDNS_SD_TEST_SERVICES_READER_H
#define MDNS_SD_TEST_SERVICES_READER_H

#include <ostream>
#include <string>
#include <vector>

namespace mdns_sd::test {

struct AnnouncedService {
    std::string name;
    std::string type;
    long port = 0;
    std::vector<std::string> txt;

    bool operator==(const AnnouncedService &) const = default;
};

struct ServicesReading {
    /* Empty when the file is refused: the responder then announces nothing at all. */
    std::vector<AnnouncedService> services;
    /* Empty when the file is accepted; otherwise the rule broken and the line it broke on. */
    std::string rejection;

    bool operator==(const ServicesReading &) const = default;
};

ServicesReading read_services(const std::string &text);

/* An accepted reading of @services, to compare a reading with. */
ServicesReading announces(std::vector<AnnouncedService> services);

void PrintTo(const AnnouncedService &service, std::ostream *os);
void PrintTo(const ServicesReading &reading, std::ostream *os);

} // namespace mdns_sd::test

#endif
