/* A disk that stops taking data, for tests: while the file named in the tracer's parameters
 * exists, every push into a file-writing sink (fdsink, filesink) waits, as a write(2) to a
 * stalled disk does. Brought in with GStreamer's own variable:
 *     GST_TRACERS="vistrelstall(/tmp/x/stall)"
 */
#include "stall.h"

struct _VtStallTracer {
    GstTracer parent;
    /* Path of the control file, owned; NULL when no parameters were given, which makes every hook
       return at once. */
    gchar* control;
};

G_DEFINE_TYPE(VtStallTracer, vt_stall_tracer, GST_TYPE_TRACER)

static gboolean vt_writes_file(GstPad* pad) {
    GstPad* peer = gst_pad_get_peer(pad);
    if (!peer) return FALSE;
    GstElement* element = gst_pad_get_parent_element(peer);
    gst_object_unref(peer);
    if (!element) return FALSE;
    GstElementFactory* factory = gst_element_get_factory(element);
    const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
    const gboolean writer = g_strcmp0(name, "fdsink") == 0 || g_strcmp0(name, "filesink") == 0;
    gst_object_unref(element);
    return writer;
}

/* Polls every 20 ms in the pushing thread, blocking that push until the file disappears. */
static void vt_wait_while_stalled(VtStallTracer* self, GstPad* pad) {
    if (!self->control || !vt_writes_file(pad)) return;
    while (g_file_test(self->control, G_FILE_TEST_EXISTS)) g_usleep(20 * 1000);
}

/* Serves buffer, buffer-list and event pushes alike, so an EOS sent to a writer waits too. */
static void vt_on_push(GObject* self, GstClockTime ts, GstPad* pad, gpointer data) {
    (void)ts;
    (void)data;
    vt_wait_while_stalled((VtStallTracer*)self, pad);
}

static void vt_stall_tracer_constructed(GObject* object) {
    VtStallTracer* self = (VtStallTracer*)object;
    gchar* params = NULL;
    g_object_get(object, "params", &params, NULL);
    /* An empty parameter string is treated as none and freed; otherwise the tracer keeps the
       string. */
    if (params && *params) {
        self->control = params;
    } else {
        g_free(params);
    }
    GstTracer* tracer = GST_TRACER(object);
    /* The hooks are registered even without a control file. */
    gst_tracing_register_hook(tracer, "pad-push-pre", G_CALLBACK(vt_on_push));
    gst_tracing_register_hook(tracer, "pad-push-list-pre", G_CALLBACK(vt_on_push));
    gst_tracing_register_hook(tracer, "pad-push-event-pre", G_CALLBACK(vt_on_push));
    G_OBJECT_CLASS(vt_stall_tracer_parent_class)->constructed(object);
}

static void vt_stall_tracer_finalize(GObject* object) {
    g_free(((VtStallTracer*)object)->control);
    G_OBJECT_CLASS(vt_stall_tracer_parent_class)->finalize(object);
}

static void vt_stall_tracer_class_init(VtStallTracerClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->constructed = vt_stall_tracer_constructed;
    object_class->finalize = vt_stall_tracer_finalize;
}

static void vt_stall_tracer_init(VtStallTracer* self) { self->control = NULL; }
