/* The test source elements: a bin that builds its inner chain when it starts streaming, and its
 * camera and microphone kinds. */
#ifndef VISTRELTEST_SOURCE_H
#define VISTRELTEST_SOURCE_H

#include <gst/gst.h>

#include "config.h"

G_BEGIN_DECLS

#define VT_TYPE_SOURCE (vt_source_get_type())
G_DECLARE_DERIVABLE_TYPE(VtSource, vt_source, VT, SOURCE, GstBin)

struct _VtSourceClass {
    GstBinClass parent_class;
    VtKind kind;
    gboolean exclusive; /* one streaming element per device at a time */
    /* Adds and links the inner elements for the device's formats; returns the pad to expose
     * (transfer full), or NULL after posting an error. */
    GstPad* (*build)(VtSource* self, const VtDefinition* def, GstCaps* wanted);
    /* Drops what build kept; the inner elements are already gone. */
    void (*teardown)(VtSource* self);
};

#define VT_TYPE_CAM_SRC (vt_cam_src_get_type())
G_DECLARE_FINAL_TYPE(VtCamSrc, vt_cam_src, VT, CAM_SRC, VtSource)

#define VT_TYPE_MIC_SRC (vt_mic_src_get_type())
G_DECLARE_FINAL_TYPE(VtMicSrc, vt_mic_src, VT, MIC_SRC, VtSource)

/* Gives the element its device directly, as the device object does; only in the NULL state. */
void vt_source_set_definition(VtSource* self, const VtDefinition* def);

/* Makes an element and adds it to the bin; posts an error and returns NULL without the plugin. */
GstElement* vt_source_add_element(VtSource* self, const gchar* factory, const gchar* name);

GST_DEBUG_CATEGORY_EXTERN(vt_debug);

G_END_DECLS

#endif
