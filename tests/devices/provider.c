/*
 * Exposes each configured test device to GStreamer's device monitor. At every probe the provider
 * loads the definitions again and wraps each in a VtDevice that keeps its own copy. That device
 * makes or reconfigures a camera or microphone source element by handing the copy to
 * vt_source_set_definition. A definition with fail=make yields no element, and reconfiguring fails
 * for it too.
 */
#include "provider.h"

#include "config.h"
#include "source.h"

#define DEVICE_API "vistreltest"

struct _VtDevice {
    GstDevice parent;
    /* Owned copy, freed in finalize. */
    VtDefinition* def;
};

G_DEFINE_TYPE(VtDevice, vt_device, GST_TYPE_DEVICE)

static const gchar* factory_for(VtKind kind) {
    return kind == VT_KIND_CAMERA ? "vistreltestcamsrc" : "vistreltestmicsrc";
}

/* Returning NULL for VT_FAIL_MAKE makes element creation fail the way a broken device would. */
static GstElement* vt_device_create_element(GstDevice* device, const gchar* name) {
    VtDevice* self = VT_DEVICE(device);
    if (self->def->fail == VT_FAIL_MAKE) return NULL;
    GstElement* element = gst_element_factory_make(factory_for(self->def->kind), name);
    if (element) vt_source_set_definition(VT_SOURCE(element), self->def);
    return element;
}

/* Only a source of the same kind can be given this device's definition; anything else returns
   FALSE. */
static gboolean vt_device_reconfigure_element(GstDevice* device, GstElement* element) {
    VtDevice* self = VT_DEVICE(device);
    if (self->def->fail == VT_FAIL_MAKE || !VT_IS_SOURCE(element) ||
        VT_SOURCE_GET_CLASS(element)->kind != self->def->kind)
        return FALSE;
    vt_source_set_definition(VT_SOURCE(element), self->def);
    return TRUE;
}

static void vt_device_finalize(GObject* object) {
    vt_definition_free(VT_DEVICE(object)->def);
    G_OBJECT_CLASS(vt_device_parent_class)->finalize(object);
}

static void vt_device_init(VtDevice* self) { (void)self; }

static void vt_device_class_init(VtDeviceClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vt_device_finalize;
    GST_DEVICE_CLASS(klass)->create_element = vt_device_create_element;
    GST_DEVICE_CLASS(klass)->reconfigure_element = vt_device_reconfigure_element;
}

/* index is the device's position in the configuration. The caps come straight from the definition,
   so the monitor lists the formats in their configured order. */
static GstDevice* device_new(const VtDefinition* def, guint index) {
    gboolean camera = def->kind == VT_KIND_CAMERA;
    GstStructure* properties = gst_structure_new(
        "vistreltest-device", "device.api", G_TYPE_STRING, DEVICE_API, "device.index", G_TYPE_UINT,
        index, "vistreltest.factory", G_TYPE_STRING, factory_for(def->kind), NULL);
    VtDevice* device = g_object_new(VT_TYPE_DEVICE, "display-name", def->name, "device-class",
                                    camera ? "Video/Source" : "Audio/Source", "caps", def->caps,
                                    "properties", properties, NULL);
    gst_structure_free(properties);
    /* A copy is needed because probe frees the loaded array right after building the devices. */
    device->def = vt_definition_copy(def);
    return GST_DEVICE(device);
}

struct _VtDeviceProvider {
    GstDeviceProvider parent;
};

G_DEFINE_TYPE(VtDeviceProvider, vt_device_provider, GST_TYPE_DEVICE_PROVIDER)

/* Read afresh at every probe, so a test may rewrite the file between listings. */
static GList* vt_device_provider_probe(GstDeviceProvider* provider) {
    (void)provider;
    GPtrArray* definitions = vt_config_load();
    GList* devices = NULL;
    for (guint i = 0; i < definitions->len; ++i)
        devices = g_list_prepend(devices, device_new(g_ptr_array_index(definitions, i), i));
    g_ptr_array_unref(definitions);
    /* The monitor keeps this order: the file's. */
    return g_list_reverse(devices);
}

static void vt_device_provider_init(VtDeviceProvider* self) { (void)self; }

static void vt_device_provider_class_init(VtDeviceProviderClass* klass) {
    GstDeviceProviderClass* provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
    provider_class->probe = vt_device_provider_probe;
    /* '/'-separated: with any other separator the monitor skips the provider silently. */
    gst_device_provider_class_set_static_metadata(
        provider_class, "Vistrel test devices", "Source/Video/Audio",
        "Lists the test cameras and microphones named by VISTREL_TESTDEV_CONFIG",
        "Vistrel developers");
}
