// GLib before anything from Qt: its headers use names that Qt defines as macros.
#include <gio/gio.h>

#include "overlay/ReduceMotion.h"

namespace corvane {

bool desktopReducesMotion() {
    // g_settings_new aborts on a missing schema, so look it up first; the object is kept for the
    // run and reads the current value on each call.
    static GSettings* settings = []() -> GSettings* {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return nullptr;
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
        if (!schema) return nullptr;
        const bool hasKey = g_settings_schema_has_key(schema, "enable-animations");
        g_settings_schema_unref(schema);
        return hasKey ? g_settings_new("org.gnome.desktop.interface") : nullptr;
    }();
    return settings && !g_settings_get_boolean(settings, "enable-animations");
}

}  // namespace corvane
