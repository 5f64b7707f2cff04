/* The live heap counters the heap counter preload keeps in its shared file. */
#ifndef MDNS_SD_BENCH_HEAP_COUNTER_H
#define MDNS_SD_BENCH_HEAP_COUNTER_H

#include <stdint.h>

typedef struct {
    int64_t live_bytes;
    int64_t live_blocks;
    int64_t allocations;
} HeapCounters;

#endif
