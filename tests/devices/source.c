/*
 * Implements an abstract GstBin for test sources; subclasses supply a kind, an exclusive flag and
 * build and teardown hooks. NULL to READY refuses unknown devices and fail=make; READY to PAUSED
 * applies fail=start counting and a process-wide exclusive claim, then has the subclass build an
 * inner chain for the caps downstream accepts and targets the ghost src pad at it. Until then that
 * pad answers caps queries from the device definition, which is looked up by name and cached under
 * the object lock. PAUSED to READY removes the chain, calls teardown and drops the claim; with
 * fail=after a probe ends streaming early.
 */
#include "source.h"

/* Debug output here, such as GST_DEBUG_OBJECT in build_chain, goes to vt_debug, which source.h
   declares extern. */
#define GST_CAT_DEFAULT vt_debug

/* GObject property ids must be nonzero, so PROP_0 only fills the zero slot and device-name gets id
   1. */
enum { PROP_0, PROP_DEVICE_NAME };

typedef struct {
    GstPad* srcpad; /* ghost pad; its target exists from PAUSED on */

    /* Under the object lock. */
    gchar* device_name;
    /* Cleared whenever device-name is set, so the next resolve_definition looks the new name up;
       freed in finalize. */
    VtDefinition* def; /* the device, once known */

    /* Set before streaming starts, then used by the streaming thread only. */
    gchar* stream_name;
    /* Non-NULL exactly while this element's entry is in in_use; release_device removes both
       together. */
    gchar* claimed; /* name of the camera this element holds */
    /* Nanoseconds, from the definition's fail_after_ms: 1500 ms becomes 1,500,000,000. */
    GstClockTime fail_after;
    /* GST_CLOCK_TIME_NONE until the first timestamped buffer after each build_chain; the
       fail-after span is measured from it. */
    GstClockTime first_pts;
    /* Once set, the probe skips timing and drops every later buffer with EOS, so the error is
       posted once. */
    gboolean lost;
} VtSourcePrivate;

/* Abstract: only subclasses are instantiated, and constructed takes the src pad template from the
   final class. */
G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(VtSource, vt_source, GST_TYPE_BIN)

static VtSourcePrivate* priv_of(VtSource* self) { return vt_source_get_instance_private(self); }

/* The kind is read from the class struct, so each subclass fixes it for all its instances. */
static VtKind kind_of(VtSource* self) { return VT_SOURCE_GET_CLASS(self)->kind; }

/* Caches a copy of def and takes its name as device-name, so resolve_definition returns it without
   consulting the config; the caller keeps ownership of def. */
void vt_source_set_definition(VtSource* self, const VtDefinition* def) {
    VtSourcePrivate* priv = priv_of(self);
    GST_OBJECT_LOCK(self);
    vt_definition_free(priv->def);
    priv->def = vt_definition_copy(def);
    g_free(priv->device_name);
    priv->device_name = g_strdup(def->name);
    GST_OBJECT_UNLOCK(self);
}

/* The bin takes the new element's floating reference, so the returned pointer is borrowed and
   stays valid while the element is a child. */
GstElement* vt_source_add_element(VtSource* self, const gchar* factory, const gchar* name) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element) {
        GST_ELEMENT_ERROR(self, CORE, MISSING_PLUGIN, (NULL), ("no element \"%s\"", factory));
        return NULL;
    }
    gst_bin_add(GST_BIN(self), element);
    return element;
}

/* The device this element stands for, looked up by name the first time. Returns a copy. */
static VtDefinition* resolve_definition(VtSource* self) {
    /* The config lookup runs without the object lock; the lock only guards reading and storing the
       cached definition. */
    VtSourcePrivate* priv = priv_of(self);
    GST_OBJECT_LOCK(self);
    if (priv->def) {
        VtDefinition* copy = vt_definition_copy(priv->def);
        GST_OBJECT_UNLOCK(self);
        return copy;
    }
    /* Copied because set_property may replace and free device-name once the lock is released. */
    gchar* name = g_strdup(priv->device_name);
    GST_OBJECT_UNLOCK(self);

    VtDefinition* found = vt_config_find(kind_of(self), name);
    g_free(name);
    if (found) {
        GST_OBJECT_LOCK(self);
        /* Checked again: another thread may have cached a definition while the lock was dropped,
           and that one is kept. The cache holds its own copy; the caller frees found. */
        if (!priv->def) priv->def = vt_definition_copy(found);
        GST_OBJECT_UNLOCK(self);
    }
    return found;
}

/* Until the inner chain exists the pad answers with the device's formats, so that caps queries
 * and device listings see what the device offers. */
static gboolean src_query(GstPad* pad, GstObject* parent, GstQuery* query) {
    /* gst_ghost_pad_get_target returns a new reference, dropped at once because only its presence
       matters. */
    GstPad* target = gst_ghost_pad_get_target(GST_GHOST_PAD(pad));
    if (target) {
        gst_object_unref(target);
        return gst_pad_query_default(pad, parent, query);
    }
    /* Other query types take the default path even before the chain exists. */
    if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS && GST_QUERY_TYPE(query) != GST_QUERY_ACCEPT_CAPS)
        return gst_pad_query_default(pad, parent, query);

    VtDefinition* def = resolve_definition(VT_SOURCE(parent));
    /* Without a definition the pad template's caps are offered instead; either way caps holds one
       reference, released at the end. */
    GstCaps* caps = def ? gst_caps_ref(def->caps) : gst_pad_get_pad_template_caps(pad);
    vt_definition_free(def);
    if (GST_QUERY_TYPE(query) == GST_QUERY_CAPS) {
        GstCaps* filter = NULL;
        gst_query_parse_caps(query, &filter);
        if (filter) {
            /* INTERSECT_FIRST keeps the filter's order, so the caller's preferred formats come
               first in the answer. */
            GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
            gst_caps_unref(caps);
            caps = both;
        }
        gst_query_set_caps_result(query, caps);
    } else {
        GstCaps* offered = NULL;
        gst_query_parse_accept_caps(query, &offered);
        /* Accepted only when everything offered lies within caps; for a camera listing raw and
           JPEG, offering JPEG alone is a subset and passes. */
        gst_query_set_accept_caps_result(query, gst_caps_is_subset(offered, caps));
    }
    gst_caps_unref(caps);
    /* TRUE because the query was answered here, whether or not the caps matched. */
    return TRUE;
}

/* A device that is unplugged while streaming: report it, then end the stream. */
static GstPadProbeReturn fail_after_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    (void)pad;
    VtSource* self = VT_SOURCE(user_data);
    VtSourcePrivate* priv = priv_of(self);
    if (!priv->lost) {
        /* For a buffer list only the first buffer's timestamp is looked at. */
        GstBuffer* buffer = (info->type & GST_PAD_PROBE_TYPE_BUFFER)
                                ? GST_PAD_PROBE_INFO_BUFFER(info)
                                : gst_buffer_list_get(GST_PAD_PROBE_INFO_BUFFER_LIST(info), 0);
        GstClockTime pts = buffer ? GST_BUFFER_PTS(buffer) : GST_CLOCK_TIME_NONE;
        /* Untimestamped buffers pass and do not start the span. */
        if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
        if (!GST_CLOCK_TIME_IS_VALID(priv->first_pts)) priv->first_pts = pts;
        /* With fail_after 2 s and a first pts of 5 s, a buffer at 6.9 s passes and one at 7.0 s
           ends the stream. */
        if (pts - priv->first_pts < priv->fail_after) return GST_PAD_PROBE_OK;
        priv->lost = TRUE;
        GST_ELEMENT_ERROR(
            self, RESOURCE, READ, ("Device \"%s\" was lost.", priv->stream_name),
            ("test device gone after %" GST_TIME_FORMAT, GST_TIME_ARGS(priv->fail_after)));
    }
    /* EOS rather than an error flow keeps it to one error message, and lets downstream
     * finish what it has. */
    gst_mini_object_unref(GST_PAD_PROBE_INFO_DATA(info));
    /* HANDLED means the probe has consumed the data, so it is released here and the pointer
       cleared for the pad. */
    GST_PAD_PROBE_INFO_DATA(info) = NULL;
    /* The pushing element receives EOS as the flow result of this push. */
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_EOS;
    return GST_PAD_PROBE_HANDLED;
}

/* A camera streams to one element at a time, as a V4L2 device does: a second one is busy. */
static GMutex in_use_lock;
/* Created on the first claim and freed when the last name leaves it; keys are owned strings. */
static GHashTable* in_use; /* names of the cameras streaming now */

/* Starts of each device so far in this process, for fail=start:N. */
static GMutex starts_lock;
/* Created on first use and kept for the process; keys are owned copies, values are counts. */
static GHashTable* starts;

/* Returns the count before this start, so the first start of a name returns 0. With a limit of 2
   in fail_after_ms, the first two starts get 0 and 1 and succeed; the third gets 2 and is refused. */
static guint count_start(const gchar* name) {
    g_mutex_lock(&starts_lock);
    if (!starts) starts = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    const guint before = GPOINTER_TO_UINT(g_hash_table_lookup(starts, name));
    g_hash_table_insert(starts, g_strdup(name), GUINT_TO_POINTER(before + 1));
    g_mutex_unlock(&starts_lock);
    return before;
}

/* Testing and adding happen under one lock, so of two elements starting the same camera only one
   wins; the loser's claimed stays NULL. */
static gboolean claim_device(VtSource* self, const gchar* name) {
    VtSourcePrivate* priv = priv_of(self);
    g_mutex_lock(&in_use_lock);
    if (!in_use) in_use = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    gboolean free_now = !g_hash_table_contains(in_use, name);
    if (free_now) g_hash_table_add(in_use, g_strdup(name));
    g_mutex_unlock(&in_use_lock);
    if (free_now) priv->claimed = g_strdup(name);
    return free_now;
}

/* Does nothing without a claim, so remove_chain and finalize can both call it and the entry is
   removed once. */
static void release_device(VtSource* self) {
    VtSourcePrivate* priv = priv_of(self);
    if (!priv->claimed) return;
    g_mutex_lock(&in_use_lock);
    g_hash_table_remove(in_use, priv->claimed);
    /* An emptied table is freed; claim_device creates a new one. */
    if (g_hash_table_size(in_use) == 0) g_clear_pointer(&in_use, g_hash_table_unref);
    g_mutex_unlock(&in_use_lock);
    g_clear_pointer(&priv->claimed, g_free);
}

static void remove_chain(VtSource* self) {
    VtSourcePrivate* priv = priv_of(self);
    /* Untargeting first stops the ghost pad referring to a pad about to leave the bin, and returns
       src_query to answering from the definition. */
    gst_ghost_pad_set_target(GST_GHOST_PAD(priv->srcpad), NULL);
    GList* children = NULL;
    /* Children are collected with references under the lock, then stopped and removed outside it,
       because removal changes the bin's child list. */
    GST_OBJECT_LOCK(self);
    for (GList* l = GST_BIN_CHILDREN(self); l; l = l->next)
        children = g_list_prepend(children, gst_object_ref(l->data));
    GST_OBJECT_UNLOCK(self);
    for (GList* l = children; l; l = l->next) {
        /* Each child goes to NULL before removal so none keeps running outside the bin. */
        gst_element_set_state(GST_ELEMENT(l->data), GST_STATE_NULL);
        gst_bin_remove(GST_BIN(self), GST_ELEMENT(l->data));
    }
    g_list_free_full(children, gst_object_unref);
    /* teardown runs after the children are gone, as the class struct requires. */
    VT_SOURCE_GET_CLASS(self)->teardown(self);
    /* Stream state goes with the chain; the next build sets it afresh. */
    g_clear_pointer(&priv->stream_name, g_free);
    release_device(self);
    /* The bin drops the flag with its last source child. */
    GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}

/* Built on the way to PAUSED: by then downstream can say which of the formats it takes, and a
 * camera with raw and JPEG formats needs a different chain for each. */
static gboolean build_chain(VtSource* self, const VtDefinition* def) {
    VtSourcePrivate* priv = priv_of(self);
    /* Asks downstream which of the device's caps it takes, with the definition's caps as the query
       filter. */
    GstCaps* wanted = gst_pad_peer_query_caps(priv->srcpad, def->caps);
    if (gst_caps_is_empty(wanted)) {
        /* Let negotiation fail the ordinary way. */
        gst_caps_unref(wanted);
        wanted = gst_caps_ref(def->caps);
    }
    GST_DEBUG_OBJECT(self, "downstream wants %" GST_PTR_FORMAT, (void*)wanted);
    /* build may add and link children; wanted stays owned here and is released right after. */
    GstPad* pad = VT_SOURCE_GET_CLASS(self)->build(self, def, wanted);
    gst_caps_unref(wanted);
    if (!pad) {
        /* build has posted its error; remove_chain drops anything it added and the device claim. */
        remove_chain(self);
        return FALSE;
    }
    /* Stream fields are set only for a chain that was built, and are reset on each start. */
    priv->stream_name = g_strdup(def->name);
    priv->first_pts = GST_CLOCK_TIME_NONE;
    priv->lost = FALSE;
    priv->fail_after = def->fail_after_ms * GST_MSECOND;
    /* The probe sits on the inner pad, so it goes away with the chain; it holds no reference to
       self. */
    if (def->fail == VT_FAIL_AFTER) {
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST,
                          fail_after_probe, self, NULL);
    }
    gboolean ok = gst_ghost_pad_set_target(GST_GHOST_PAD(priv->srcpad), pad);
    /* build returned a full reference; the ghost pad keeps its own, so this one is dropped. */
    gst_object_unref(pad);
    if (!ok) {
        GST_ELEMENT_ERROR(self, CORE, PAD, (NULL), ("could not expose the inner chain"));
        remove_chain(self);
    }
    return ok;
}

/* Runs on NULL to READY, before any chain exists, so a failure here leaves nothing to undo. */
static gboolean check_can_open(VtSource* self) {
    VtDefinition* def = resolve_definition(self);
    const gchar* kind = vt_kind_to_string(kind_of(self));
    gboolean ok = FALSE;
    if (!def) {
        gchar* name = NULL;
        /* Read through the property so the name is copied under the object lock; an unset name
           prints as empty. */
        g_object_get(self, "device-name", &name, NULL);
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("No test %s \"%s\".", kind, name ? name : ""),
                          ("not listed in VISTREL_TESTDEV_CONFIG"));
        g_free(name);
    } else if (def->fail == VT_FAIL_MAKE) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Could not open \"%s\".", def->name),
                          ("test %s configured with fail=make", kind));
    } else {
        ok = TRUE;
    }
    vt_definition_free(def);
    return ok;
}

static GstStateChangeReturn vt_source_change_state(GstElement* element, GstStateChange transition) {
    VtSource* self = VT_SOURCE(element);
    switch (transition) {
        case GST_STATE_CHANGE_NULL_TO_READY:
            /* Returning before chaining up leaves the bin in NULL. */
            if (!check_can_open(self)) return GST_STATE_CHANGE_FAILURE;
            break;
        case GST_STATE_CHANGE_READY_TO_PAUSED: {
            /* Resolved again because device-name may have changed while in READY. */
            VtDefinition* def = resolve_definition(self);
            gboolean ok = FALSE;
            if (!def) {
                /* The definition was found at READY but is not found now. */
                GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, (NULL), ("device vanished"));
            } else if (def->fail == VT_FAIL_START && count_start(def->name) >= def->fail_after_ms) {
                /* As a camera that another program holds open. */
                GST_ELEMENT_ERROR(
                    self, RESOURCE, BUSY, ("Device \"%s\" is busy.", def->name),
                    ("test %s configured with fail=start", vt_kind_to_string(kind_of(self))));
            } else if (VT_SOURCE_GET_CLASS(self)->exclusive && !claim_device(self, def->name)) {
                /* Only subclasses with exclusive set take part in the claim; others may stream
                   from the same device together. */
                GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("Device \"%s\" is busy.", def->name),
                                  ("another element is streaming from it"));
            } else {
                /* The chain is built before chaining up, so the parent bin takes the new children
                   to PAUSED with it. */
                ok = build_chain(self, def);
            }
            vt_definition_free(def);
            /* build_chain has already cleaned up after itself, and the earlier branches claimed
               nothing. */
            if (!ok) return GST_STATE_CHANGE_FAILURE;
            break;
        }
        default:
            break;
    }

    GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(vt_source_parent_class)->change_state(element, transition);

    /* After PAUSED to READY the chain is discarded, so each start rebuilds it for the caps
       downstream takes then; a failed READY to PAUSED is cleaned up the same way. */
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY ||
        (transition == GST_STATE_CHANGE_READY_TO_PAUSED && ret == GST_STATE_CHANGE_FAILURE))
        remove_chain(self);
    return ret;
}

static void vt_source_set_property(GObject* object, guint id, const GValue* value,
                                   GParamSpec* pspec) {
    VtSource* self = VT_SOURCE(object);
    VtSourcePrivate* priv = priv_of(self);
    switch (id) {
        case PROP_DEVICE_NAME:
            GST_OBJECT_LOCK(self);
            g_free(priv->device_name);
            /* Dropping the cached definition makes the next lookup use the new name. */
            priv->device_name = g_value_dup_string(value);
            g_clear_pointer(&priv->def, vt_definition_free);
            GST_OBJECT_UNLOCK(self);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void vt_source_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    VtSource* self = VT_SOURCE(object);
    VtSourcePrivate* priv = priv_of(self);
    switch (id) {
        case PROP_DEVICE_NAME:
            GST_OBJECT_LOCK(self);
            /* g_value_set_string copies the string while the lock is held. */
            g_value_set_string(value, priv->device_name);
            GST_OBJECT_UNLOCK(self);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void vt_source_constructed(GObject* object) {
    /* Chained up first so the instance is fully constructed before the pad is added. */
    G_OBJECT_CLASS(vt_source_parent_class)->constructed(object);
    VtSource* self = VT_SOURCE(object);
    VtSourcePrivate* priv = priv_of(self);
    /* The pad template belongs to the final class, which is known only here. */
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src");
    /* The ghost pad starts without a target; build_chain sets one on each start. */
    priv->srcpad = gst_ghost_pad_new_no_target_from_template("src", templ);
    gst_pad_set_query_function(priv->srcpad, src_query);
    /* The element takes ownership of the new pad. */
    gst_element_add_pad(GST_ELEMENT(self), priv->srcpad);
}

static void vt_source_finalize(GObject* object) {
    VtSourcePrivate* priv = priv_of(VT_SOURCE(object));
    g_free(priv->device_name);
    vt_definition_free(priv->def);
    g_free(priv->stream_name);
    /* Releases a claim still held, so a dropped element does not leave its camera marked in use. */
    release_device(VT_SOURCE(object));
    G_OBJECT_CLASS(vt_source_parent_class)->finalize(object);
}

/* Set from the start because the bin has no children yet to carry the flag; remove_chain sets it
   again after removing them. */
static void vt_source_init(VtSource* self) { GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE); }

static void vt_source_class_init(VtSourceClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    object_class->set_property = vt_source_set_property;
    object_class->get_property = vt_source_get_property;
    object_class->constructed = vt_source_constructed;
    object_class->finalize = vt_source_finalize;
    GST_ELEMENT_CLASS(klass)->change_state = vt_source_change_state;

    /* GST_PARAM_MUTABLE_READY marks device-name as changeable only up to READY, since the chain is
       built from it on the way to PAUSED. */
    g_object_class_install_property(
        object_class, PROP_DEVICE_NAME,
        g_param_spec_string("device-name", "Device name",
                            "Display name of the test device in VISTREL_TESTDEV_CONFIG "
                            "(unset: the first device of this kind)",
                            NULL,
                            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
}
