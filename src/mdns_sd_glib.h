/* Ownership helpers for GLib values held in members and containers, where g_autoptr cannot go. */
#ifndef MDNS_SD_GLIB_H
#define MDNS_SD_GLIB_H

#include <gio/gio.h>

#include <memory>

namespace mdns_sd {

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
struct GObjectDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantDeleter {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
struct GErrorDeleter {
    void operator()(GError *e) const { g_error_free(e); }
};

using CharPtr = std::unique_ptr<gchar, GFreeDeleter>;
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

/* Takes a reference to a possibly floating value, so that it is consumed exactly once. */
inline VariantPtr take_variant(GVariant *v)
{
    return VariantPtr(v ? g_variant_ref_sink(v) : nullptr);
}

} // namespace mdns_sd

#endif
