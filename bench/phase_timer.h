/* The steps of a rename that the phase timer preload times, and their names in its output. */
#ifndef MDNS_SD_BENCH_PHASE_TIMER_H
#define MDNS_SD_BENCH_PHASE_TIMER_H

enum {
    PHASE_AUTHORISATION, /* the authorisation library, with its CheckAuthorization round trip */
    PHASE_CONFIG_WRITE,  /* the durable configuration write */
    PHASE_PARAMETERS,    /* the legacy parameters */
    PHASE_MAC,           /* the MAC address query */
    PHASE_RTSP,          /* the two RTSP property reads */
    PHASE_SERVICES_WRITE,
    PHASE_RELOADS,       /* the two ReloadService calls */
    PHASE_CONTROL_SIGNAL,
    PHASE_LEGACY_SIGNAL,
    PHASE_ORDERING_PING, /* the bus daemon round trip that keeps the legacy signal ahead of the reply */
    PHASE_OTHER_CALLS,   /* any other synchronous call (none is expected) */
    PHASE_COUNT
};

static const char *const PHASE_NAMES[PHASE_COUNT] = {
    "authorisation", "config_write", "parameters",    "mac",  "rtsp",       "services_write",
    "reloads",       "control_signal", "legacy_signal", "ping", "other_calls",
};

#endif
