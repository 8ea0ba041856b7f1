/* Test cameras and microphones, loaded only through GST_PLUGIN_PATH. */
#include <gst/gst.h>

#include "provider.h"
#include "source.h"
#include "stall.h"

/* Shared with the other source files through GST_CAT_DEFAULT. */
GST_DEBUG_CATEGORY(vt_debug);

/* The sources get rank NONE, so autoplugging never picks them, while the provider is PRIMARY. If
   any registration fails, the plugin fails to load. */
static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(vt_debug, "vistreltest", 0, "Vistrel test devices");
    return gst_element_register(plugin, "vistreltestcamsrc", GST_RANK_NONE, VT_TYPE_CAM_SRC) &&
           gst_element_register(plugin, "vistreltestmicsrc", GST_RANK_NONE, VT_TYPE_MIC_SRC) &&
           gst_device_provider_register(plugin, "vistreltestdeviceprovider", GST_RANK_PRIMARY,
                                        VT_TYPE_DEVICE_PROVIDER) &&
           gst_tracer_register(plugin, "vistrelstall", VT_TYPE_STALL_TRACER);
}

/* GST_PLUGIN_DEFINE records PACKAGE as the plugin's source module. */
#define PACKAGE "vistrel"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vistreltest,
                  "Test cameras and microphones for Vistrel", plugin_init, "1.0",
                  GST_LICENSE_UNKNOWN, "vistrel", "vistrel")
