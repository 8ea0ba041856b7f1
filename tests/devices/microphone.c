/* Test microphone: a live sine tone with the device's formats, and mute and volume on the element
 * itself, as a sound server's source has them. */
#include <gst/audio/audio.h>

#include "source.h"

/* vt_debug is the category defined in plugin.c. */
#define GST_CAT_DEFAULT vt_debug

#define DEFAULT_MUTE FALSE
#define DEFAULT_VOLUME 1.0

enum { PROP_0, PROP_MUTE, PROP_VOLUME };

/* mute and volume are the wanted settings. They are kept even while no inner element exists and
   are applied to it when build creates it. level holds a reference taken in build and dropped in
   teardown. */
struct _VtMicSrc {
    VtSource parent;
    /* Under the object lock. */
    gboolean mute;
    gdouble volume;
    GstElement* level; /* the inner volume element while it exists */
};

G_DEFINE_TYPE(VtMicSrc, vt_mic_src, VT_TYPE_SOURCE)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) S16LE, "
                    "layout = (string) interleaved, "
                    "rate = (int) [ 1, 384000 ], channels = (int) [ 1, 2 ]"));

/* audiotestsrc would fixate to 44100 Hz mono; a device prefers its first listed format. */
static GstCaps* choose_format(const VtDefinition* def, GstCaps* wanted) {
    /* Intersecting with the definition's caps first keeps the device's order. If the request
       shares nothing, the device's own caps are used. Fixation then takes the first structure and
       first list values: with rates {48000,44100} and channels {2,1}, the result is 48000 Hz
       stereo. */
    GstCaps* usable = gst_caps_intersect_full(def->caps, wanted, GST_CAPS_INTERSECT_FIRST);
    if (gst_caps_is_empty(usable)) {
        gst_caps_unref(usable);
        usable = gst_caps_ref(def->caps);
    }
    return gst_caps_fixate(usable);
}

/* A click: 2 ms of a 2 kHz square wave near full scale, on silence. */
#define CLICK_US 2000
/* A 250 µs half period gives a 2 kHz square wave. At 48000 Hz a click lasts 96 samples with a sign
   flip every 12. */
#define CLICK_HALF_PERIOD_US 250
#define CLICK_LEVEL 24000

typedef struct {
    /* The interval between clicks, in nanoseconds of running time. */
    GstClockTime every;
} ClickPlan;

/* Writes the clicks that fall into the buffer: each starts at the sample of an instant
 * k * every of running time. */
static GstPadProbeReturn click_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    /* Buffers without a PTS, without known caps, or not in S16LE pass through untouched. */
    const ClickPlan* plan = user_data;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstAudioInfo audio;
    gboolean known = caps && gst_audio_info_from_caps(&audio, caps);
    if (caps) gst_caps_unref(caps);
    if (!known || GST_AUDIO_INFO_FORMAT(&audio) != GST_AUDIO_FORMAT_S16LE) return GST_PAD_PROBE_OK;

    const guint64 rate = (guint64)GST_AUDIO_INFO_RATE(&audio);
    const gint channels = GST_AUDIO_INFO_CHANNELS(&audio);
    /* first is the sample index of the buffer's start, and count is its number of frames. */
    const guint64 first = gst_util_uint64_scale_round(pts, rate, GST_SECOND);
    const guint64 count = gst_buffer_get_size(buffer) / (gsize)GST_AUDIO_INFO_BPF(&audio);
    const guint64 length = rate * CLICK_US / G_USEC_PER_SEC;
    /* MAX keeps half at 1 or more; below 4000 Hz the product would round to 0 and the modulo below
       would divide by zero. */
    const guint64 half = MAX(1, rate * CLICK_HALF_PERIOD_US / G_USEC_PER_SEC);
    const guint64 step = gst_util_uint64_scale_round(plan->every, rate, GST_SECOND);
    if (step == 0 || count == 0) return GST_PAD_PROBE_OK;
    /* Finds the first click that can still reach this buffer. Example: 48000 Hz, every 500 ms
       gives step 24000 and length 96. For first = 24050, k = 0; click 0 ends at sample 96, which
       is ≤ 24050, so k becomes 1. Click 1 starts at 24000, so samples 24050..24095 get its tail. */
    guint64 k = first > length ? (first - length) / step : 0;
    if (gst_util_uint64_scale_round(k * plan->every, rate, GST_SECOND) + length <= first) ++k;
    /* Starts are computed from k * every rather than by adding step, so rounding errors do not
       pile up over long runs. */
    guint64 start = gst_util_uint64_scale_round(k * plan->every, rate, GST_SECOND);
    if (start >= first + count) return GST_PAD_PROBE_OK;

    /* Making the buffer writable may replace it with a copy, so the probe data is pointed at the
       new buffer for downstream to receive. */
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
    gint16* samples = (gint16*)map.data;
    for (; start < first + count;
         ++k, start = gst_util_uint64_scale_round(k * plan->every, rate, GST_SECOND)) {
        /* Only the overlap of the click with the buffer is written. */
        for (guint64 s = MAX(start, first); s < MIN(start + length, first + count); ++s) {
            const gint16 value = ((s - start) / half) % 2 ? -CLICK_LEVEL : CLICK_LEVEL;
            /* Samples are interleaved, so each channel of a frame gets the same value. */
            for (gint c = 0; c < channels; ++c) samples[(s - first) * channels + c] = value;
        }
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
}

typedef struct {
    GstClockTime latency;     /* each buffer handed over this long after its last sample */
    GstClockTime stop_after;  /* running time after which nothing more is handed over */
} Handover;

/* As a sound server's source does: buffers come late, and may stop coming without a word.
 * Waits in short steps on the pipeline's clock so that stopping is never held up. */
static GstPadProbeReturn handover_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    /* A buffer is released at clock time base + PTS + duration + latency. For example, PTS 1 s,
       duration 10 ms and latency 50 ms release it at base + 1.06 s. Once PTS reaches stop_after,
       due is NONE, so the buffer is held until the pad flushes and the stream goes quiet. When
       stop_after is GST_CLOCK_TIME_NONE, no PTS reaches it. Without a clock the buffer passes at
       once. */
    const Handover* plan = user_data;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!GST_BUFFER_PTS_IS_VALID(buffer)) return GST_PAD_PROBE_OK;
    GstClockTime due = GST_BUFFER_PTS(buffer) + plan->latency;
    if (GST_BUFFER_DURATION_IS_VALID(buffer)) due += GST_BUFFER_DURATION(buffer);
    if (GST_BUFFER_PTS(buffer) >= plan->stop_after) due = GST_CLOCK_TIME_NONE;
    GstElement* element = gst_pad_get_parent_element(pad);
    GstClock* clock = element ? gst_element_get_clock(element) : NULL;
    if (clock) {
        const GstClockTime base = gst_element_get_base_time(element);
        while (!GST_PAD_IS_FLUSHING(pad) &&
               (due == GST_CLOCK_TIME_NONE || gst_clock_get_time(clock) < base + due))
            g_usleep(2000);
        gst_object_unref(clock);
    }
    if (element) gst_object_unref(element);
    return GST_PAD_PROBE_OK;
}

/* Builds audiotestsrc -> capsfilter -> volume and returns the volume's src pad as the element's
   output. When pulses are wanted, the tone plays silence and click_probe writes the clicks into
   it. */
static GstPad* vt_mic_src_build(VtSource* source, const VtDefinition* def, GstCaps* wanted) {
    VtMicSrc* self = VT_MIC_SRC(source);
    GstElement* tone = vt_source_add_element(source, "audiotestsrc", "tone");
    GstElement* formats = vt_source_add_element(source, "capsfilter", "formats");
    GstElement* level = vt_source_add_element(source, "volume", "level");
    if (!tone || !formats || !level) return NULL;
    if (!gst_element_link_many(tone, formats, level, NULL)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, (NULL), ("could not link the chain"));
        return NULL;
    }
    /* is-live makes the tone produce buffers at clock pace, as a real microphone does. */
    g_object_set(tone, "is-live", TRUE, "freq", def->freq_hz, NULL);
    gst_util_set_object_arg(G_OBJECT(tone), "wave", def->pulse_ms ? "silence" : "sine");
    if (def->pulse_ms) {
        /* Before the level, so that mute and volume act on the clicks too. */
        ClickPlan* plan = g_new0(ClickPlan, 1);
        plan->every = def->pulse_ms * GST_MSECOND;
        GstPad* tone_pad = gst_element_get_static_pad(tone, "src");
        gst_pad_add_probe(tone_pad, GST_PAD_PROBE_TYPE_BUFFER, click_probe, plan, g_free);
        gst_object_unref(tone_pad);
    }
    GstCaps* format = choose_format(def, wanted);
    g_object_set(formats, "caps", format, NULL);
    /* The capsfilter holds its own reference, so this one is dropped. */
    gst_caps_unref(format);

    /* level is published under the lock, and the stored settings are read in the same section.
       Values set before build therefore reach the new element, and later ones reach it through
       set_property. */
    GST_OBJECT_LOCK(self);
    self->level = gst_object_ref(level);
    gboolean mute = self->mute;
    gdouble volume = self->volume;
    GST_OBJECT_UNLOCK(self);
    g_object_set(level, "mute", mute, "volume", volume, NULL);
    GstPad* out = gst_element_get_static_pad(level, "src");
    /* The handover probe is added only when there is latency to add or a silent failure to enact. */
    if (def->latency_ms || def->fail == VT_FAIL_SILENT) {
        Handover* plan = g_new0(Handover, 1);
        plan->latency = def->latency_ms * GST_MSECOND;
        plan->stop_after =
            def->fail == VT_FAIL_SILENT ? def->fail_after_ms * GST_MSECOND : GST_CLOCK_TIME_NONE;
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, handover_probe, plan, g_free);
    }
    return out;
}

/* Takes the reference out under the lock and drops it outside. The call does nothing when level is
   already NULL, as when finalize follows an earlier teardown. */
static void vt_mic_src_teardown(VtSource* source) {
    VtMicSrc* self = VT_MIC_SRC(source);
    GST_OBJECT_LOCK(self);
    GstElement* level = g_steal_pointer(&self->level);
    GST_OBJECT_UNLOCK(self);
    gst_clear_object(&level);
}

/* The value is always stored, and it is forwarded to the inner volume element only while one
   exists; the extra reference lets the forwarding happen outside the lock. */
static void vt_mic_src_set_property(GObject* object, guint id, const GValue* value,
                                    GParamSpec* pspec) {
    VtMicSrc* self = VT_MIC_SRC(object);
    if (id != PROP_MUTE && id != PROP_VOLUME) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    GST_OBJECT_LOCK(self);
    if (id == PROP_MUTE)
        self->mute = g_value_get_boolean(value);
    else
        self->volume = g_value_get_double(value);
    GstElement* level = self->level ? gst_object_ref(self->level) : NULL;
    GST_OBJECT_UNLOCK(self);
    if (level) {
        g_object_set_property(G_OBJECT(level), id == PROP_MUTE ? "mute" : "volume", value);
        gst_object_unref(level);
    }
}

/* Returns the stored settings, not values read back from the inner element. */
static void vt_mic_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    VtMicSrc* self = VT_MIC_SRC(object);
    GST_OBJECT_LOCK(self);
    switch (id) {
        case PROP_MUTE:
            g_value_set_boolean(value, self->mute);
            break;
        case PROP_VOLUME:
            g_value_set_double(value, self->volume);
            break;
        default:
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
    GST_OBJECT_UNLOCK(self);
}

/* Drops the inner element's reference if teardown has not already done so. */
static void vt_mic_src_finalize(GObject* object) {
    vt_mic_src_teardown(VT_SOURCE(object));
    G_OBJECT_CLASS(vt_mic_src_parent_class)->finalize(object);
}

static void vt_mic_src_init(VtMicSrc* self) {
    self->mute = DEFAULT_MUTE;
    self->volume = DEFAULT_VOLUME;
}

static void vt_mic_src_class_init(VtMicSrcClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = vt_mic_src_set_property;
    object_class->get_property = vt_mic_src_get_property;
    object_class->finalize = vt_mic_src_finalize;
    VT_SOURCE_CLASS(klass)->kind = VT_KIND_MICROPHONE;
    VT_SOURCE_CLASS(klass)->build = vt_mic_src_build;
    VT_SOURCE_CLASS(klass)->teardown = vt_mic_src_teardown;

    /* GST_PARAM_MUTABLE_PLAYING marks mute and volume as changeable while the element plays. */
    const GParamFlags flags =
        G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING;
    g_object_class_install_property(
        object_class, PROP_MUTE,
        g_param_spec_boolean("mute", "Mute", "Produce silence", DEFAULT_MUTE, flags));
    g_object_class_install_property(
        object_class, PROP_VOLUME,
        g_param_spec_double("volume", "Volume", "Volume of the sound, 1.0 = 100%", 0.0, 10.0,
                            DEFAULT_VOLUME, flags));

    /* The template's rate and channel ranges cover everything parse_audio_caps accepts. */
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Vistrel test microphone", "Source/Audio",
                                          "A live test tone with mute and volume",
                                          "Vistrel developers");
}
