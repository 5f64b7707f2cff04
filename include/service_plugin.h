/* The host daemon's plug-in descriptor: seven pointer-sized slots, filled by create_plugin(). */
#ifndef SERVICE_PLUGIN_H
#define SERVICE_PLUGIN_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
    void (*dbus_setup)(void);
    void (*setup)(void);
    gboolean (*is_ready)(void);
    void (*reload)(void);
    void (*teardown)(void);
    void (*cleanup)(void);
    gpointer reserved;
} ServicePlugin;

/* The plug-in's one entry point, looked up by name with dlsym(). */
typedef void (*ServicePluginCreateFunc)(ServicePlugin *plugin);

G_END_DECLS

#endif
