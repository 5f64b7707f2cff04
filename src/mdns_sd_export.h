/* Symbol visibility: the library is built with hidden visibility; only these are exported. */
#ifndef MDNS_SD_EXPORT_H
#define MDNS_SD_EXPORT_H

#define MDNS_SD_EXPORT __attribute__((visibility("default")))

#endif
