/* Test camera: videotestsrc behind a caps filter with the device's formats, JPEG-encoded when
 * downstream takes a JPEG format. The picture follows the control file while streaming; with a
 * warm-up, a colour brightens from black over its first moments, as a real camera's picture does
 * while it finds its exposure. */
#include <glib/gstdio.h>
#include <gst/video/video.h>
#include <string.h>

#include "source.h"

#define GST_CAT_DEFAULT vt_debug

/* The control file is stat-ed at most once per 100 ms, from control_probe on the streaming thread. */
#define CONTROL_CHECK_INTERVAL_US (100 * G_TIME_SPAN_MILLISECOND)
#define DEFAULT_PICTURE "#808080"

/* Existence, modification time in nanoseconds, size and inode are compared, so a file replaced by
   rename is noticed even when its time and size match. */
typedef struct {
    gboolean exists;
    gint64 mtime_ns;
    goffset size;
    guint64 inode;
} FileStamp;

struct _VtCamSrc {
    VtSource parent;
    /* Set up before streaming, then used by the streaming thread only. */
    GstElement* picture; /* the videotestsrc */
    gchar* control;
    gint64 next_check_us;
    FileStamp stamp;
    /* Length of the rise from black; 0 makes the camera warm from the start. */
    gint64 warmup_us;
    gint64 started_us; /* first picture of this start; 0 before it */
    /* Becomes TRUE once the time since started_us reaches warmup_us; after that the colour is
       shown at full strength. */
    gboolean warm;
    gboolean solid;           /* the picture is a colour, not a pattern */
    guint32 colour;           /* that colour, 0xRRGGBB */
    GstClockTime flash_every; /* 0: no flashes */
};

G_DEFINE_TYPE(VtCamSrc, vt_cam_src, VT_TYPE_SOURCE)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-raw, format = (string) { YUY2, I420 }, "
                    "width = (int) [ 1, 16384 ], height = (int) [ 1, 16384 ], "
                    "framerate = (fraction) [ 0/1, MAX ]; "
                    "image/jpeg, width = (int) [ 1, 16384 ], height = (int) [ 1, 16384 ], "
                    "framerate = (fraction) [ 0/1, MAX ]"));

/* The colour as far as the warm-up has brought it. */
static void show_colour(VtCamSrc* self) {
    /* Not warm implies warmup_us above zero, because build sets warm when it is 0, so the division
       below is defined. */
    guint32 shown = self->colour;
    if (!self->warm) {
        /* Before the first buffer, started_us is 0 and the colour shows as black. */
        gint64 elapsed = self->started_us ? g_get_monotonic_time() - self->started_us : 0;
        if (elapsed > self->warmup_us) elapsed = self->warmup_us;
        shown = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            guint32 channel = (self->colour >> shift) & 0xffu;
            /* Each 8-bit channel is scaled by elapsed / warmup_us. For example, 0xC08040 halfway
               through gives 0x604020. */
            shown |= (guint32)(channel * elapsed / self->warmup_us) << shift;
        }
    }
    g_object_set(self->picture, "foreground-color", 0xff000000u | shown, NULL);
}

/* Applies "#RRGGBB" or a videotestsrc pattern name; anything else leaves the picture as it is
 * (an empty file is usually one being rewritten). */
static void apply_picture(VtCamSrc* self, const gchar* text) {
    /* A stripped copy is used, so surrounding whitespace and a trailing newline in the control
       file do not matter. */
    gchar* picture = g_strstrip(g_strdup(text));
    gsize length = strlen(picture);
    gboolean is_colour = length == 7 && picture[0] == '#';
    /* Only "#" followed by exactly six hex digits counts as a colour; any other text is looked up
       as a pattern name. */
    for (gsize i = 1; is_colour && i < length; ++i) is_colour = g_ascii_isxdigit(picture[i]);

    if (is_colour) {
        self->colour = (guint32)g_ascii_strtoull(picture + 1, NULL, 16);
        self->solid = TRUE;
        show_colour(self);
        gst_util_set_object_arg(G_OBJECT(self->picture), "pattern", "solid-color");
    } else if (length > 0) {
        GParamSpec* pspec =
            g_object_class_find_property(G_OBJECT_GET_CLASS(self->picture), "pattern");
        /* Names are checked against the nicks of videotestsrc's pattern enum, so an unknown name
           is reported rather than handed to the element. */
        if (g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(pspec)->enum_class, picture)) {
            self->solid = FALSE;
            /* Patterns get an opaque white foreground, replacing any colour left from a solid
               picture. */
            g_object_set(self->picture, "foreground-color", 0xffffffffu, NULL);
            gst_util_set_object_arg(G_OBJECT(self->picture), "pattern", picture);
        } else {
            g_printerr("vistreltest: %s: unknown picture \"%s\" (want #RRGGBB or a pattern)\n",
                       self->control, picture);
        }
    }
    g_free(picture);
}

static FileStamp stamp_of(const gchar* path) {
    FileStamp stamp = {FALSE, 0, 0, 0};
    GStatBuf info;
    /* A path that cannot be stat-ed yields exists FALSE and zeros. */
    if (g_stat(path, &info) == 0) {
        stamp.exists = TRUE;
        stamp.mtime_ns =
            (gint64)info.st_mtim.tv_sec * G_GINT64_CONSTANT(1000000000) + info.st_mtim.tv_nsec;
        stamp.size = info.st_size;
        stamp.inode = info.st_ino;
    }
    return stamp;
}

static gboolean same_stamp(const FileStamp* a, const FileStamp* b) {
    return a->exists == b->exists && a->mtime_ns == b->mtime_ns && a->size == b->size &&
           a->inode == b->inode;
}

static void check_control(VtCamSrc* self) {
    FileStamp stamp = stamp_of(self->control);
    /* A missing or unchanged file leaves the picture as it is. The stamp is stored before reading,
       so a file that fails to read is not retried until it changes again. */
    if (!stamp.exists || same_stamp(&stamp, &self->stamp)) return;
    self->stamp = stamp;
    gchar* text = NULL;
    if (g_file_get_contents(self->control, &text, NULL, NULL)) {
        GST_DEBUG_OBJECT(self, "control file now \"%s\"", text);
        apply_picture(self, text);
    }
    g_free(text);
}

static GstPadProbeReturn control_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    (void)pad;
    (void)info;
    VtCamSrc* self = VT_CAM_SRC(user_data);
    gint64 now = g_get_monotonic_time();
    /* next_check_us starts at 0, so the first buffer checks the file; later buffers check at most
       once per interval. */
    if (self->control && now >= self->next_check_us) {
        self->next_check_us = now + CONTROL_CHECK_INTERVAL_US;
        check_control(self);
    }
    if (!self->warm) {
        /* The warm-up counts from the first buffer, not from build, so it starts when pictures
           flow. */
        if (!self->started_us) self->started_us = now;
        self->warm = now - self->started_us >= self->warmup_us;
        /* Patterns are not dimmed; only a solid colour is redrawn on each frame of the warm-up. */
        if (self->solid) show_colour(self);
    }
    return GST_PAD_PROBE_OK;
}

/* The flash: a white square in the top left corner, too small to count as motion. */
#define FLASH_SIZE 12

/* Whether the frame starting at pts, lasting duration, is the one nearest to an instant
 * k * every: the instant lies within half a frame of its start. */
static gboolean nearest_frame_to_instant(GstClockTime pts, GstClockTime duration,
                                         GstClockTime every) {
    GstClockTime half = duration / 2;
    /* The frame is chosen when an instant lies in (pts - half, pts + half]. At 25 fps (half 20 ms)
       with every 1 s, pts 1000 ms gives instant 1000 and 1020 > 1000, so it is true. pts 960 ms
       gives instant 0 and 20 > 960 is false, so only the 1000 ms frame flashes; pts 0 also does. */
    GstClockTime instant = (pts + half) / every * every;
    return instant + half > pts;
}

/* Puts the flash (Y 235, neutral colour) on the frame nearest to each flash instant, on top of
 * whatever the picture is. */
static GstPadProbeReturn flash_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data) {
    VtCamSrc* self = VT_CAM_SRC(user_data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo video;
    gboolean known = caps && gst_video_info_from_caps(&video, caps);
    if (caps) gst_caps_unref(caps);
    if (!known) return GST_PAD_PROBE_OK;
    GstClockTime duration = GST_BUFFER_DURATION(buffer);
    /* Without a usable duration, one frame's length comes from the caps' rate: 30000/1001 gives
       33366666 ns, and a rate of 0 falls back to 1/30 s. */
    if (!GST_CLOCK_TIME_IS_VALID(duration) || duration == 0)
        duration = video.fps_n > 0 ? gst_util_uint64_scale_int(GST_SECOND, video.fps_d, video.fps_n)
                                   : GST_SECOND / 30;
    if (!nearest_frame_to_instant(pts, duration, self->flash_every)) return GST_PAD_PROBE_OK;

    /* The buffer may be shared, so a writable one is obtained and put back into the probe info;
       downstream then receives the marked buffer. */
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &video, buffer, GST_MAP_WRITE)) return GST_PAD_PROBE_OK;
    /* The square is clamped to the frame, so a 5x8 frame gets a 5x5 square. */
    const gint size =
        MIN(FLASH_SIZE, MIN(GST_VIDEO_INFO_WIDTH(&video), GST_VIDEO_INFO_HEIGHT(&video)));
    if (GST_VIDEO_INFO_FORMAT(&video) == GST_VIDEO_FORMAT_YUY2) {
        for (gint row = 0; row < size; ++row) {
            guint8* line = (guint8*)GST_VIDEO_FRAME_PLANE_DATA(&frame, 0) +
                           row * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
            for (gint x = 0; x < size; ++x) {
                /* YUY2 interleaves luma and chroma bytes, so even bytes get luma 235 and odd bytes
                   chroma 128, the neutral value. */
                line[2 * x] = 235;
                line[2 * x + 1] = 128;
            }
        }
    } else {
        /* The other raw format the pad template allows, I420, is planar. The luma plane gets a
           size x size square of 235, and each chroma plane gets a square of 128 with side rounded
           up to half, for example 6x6 for size 12. */
        for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
            guint8* data = GST_VIDEO_FRAME_PLANE_DATA(&frame, plane);
            gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
            gint side = plane == 0 ? size : (size + 1) / 2;
            for (gint row = 0; row < side; ++row)
                memset(data + row * stride, plane == 0 ? 235 : 128, (gsize)side);
        }
    }
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_OK;
}

/* Copies the structures with the given name in their order. The result may be empty and belongs to
   the caller. */
static GstCaps* structures_named(const GstCaps* caps, const gchar* name) {
    GstCaps* subset = gst_caps_new_empty();
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        if (gst_structure_has_name(s, name))
            gst_caps_append_structure(subset, gst_structure_copy(s));
    }
    return subset;
}

/* The raw frames a JPEG format is encoded from: same size and rate, I420. */
static GstCaps* raw_for_jpeg(const GstCaps* jpeg) {
    /* Each structure keeps its size and rate fields and becomes I420 raw, which videotestsrc
       produces and jpegenc encodes. */
    GstCaps* raw = gst_caps_copy(jpeg);
    for (guint i = 0; i < gst_caps_get_size(raw); ++i) {
        GstStructure* s = gst_caps_get_structure(raw, i);
        gst_structure_set_name(s, "video/x-raw");
        gst_structure_set(s, "format", G_TYPE_STRING, "I420", NULL);
    }
    return raw;
}

/* Takes ownership of caps and drops it whether or not the element could be added; returns NULL
   when it could not. */
static GstElement* add_filter(VtSource* self, const gchar* name, GstCaps* caps) {
    GstElement* filter = vt_source_add_element(self, "capsfilter", name);
    if (filter) g_object_set(filter, "caps", caps, NULL);
    gst_caps_unref(caps);
    return filter;
}

static GstPad* vt_cam_src_build(VtSource* source, const VtDefinition* def, GstCaps* wanted) {
    VtCamSrc* self = VT_CAM_SRC(source);
    GstCaps* raw = structures_named(def->caps, "video/x-raw");
    GstCaps* jpeg = structures_named(def->caps, "image/jpeg");
    GstCaps* preferred = gst_caps_intersect_full(def->caps, wanted, GST_CAPS_INTERSECT_FIRST);
    /* JPEG is used when the definition offers it and either offers no raw format, or the first of
       its structures that downstream also takes is JPEG. GST_CAPS_INTERSECT_FIRST keeps the
       definition's order, so that order sets the preference. */
    gboolean use_jpeg =
        !gst_caps_is_empty(jpeg) &&
        (gst_caps_is_empty(raw) ||
         (!gst_caps_is_empty(preferred) &&
          gst_structure_has_name(gst_caps_get_structure(preferred, 0), "image/jpeg")));
    gst_caps_unref(preferred);

    /* The chain runs videotestsrc, formats filter, then for JPEG also jpegenc and the coded
       filter. last stays NULL when an element is missing or a link fails. */
    GstElement* last = NULL;
    GstElement* picture = vt_source_add_element(source, "videotestsrc", "picture");
    GstElement* formats =
        add_filter(source, "formats", use_jpeg ? raw_for_jpeg(jpeg) : gst_caps_ref(raw));
    if (picture && formats && gst_element_link(picture, formats)) last = formats;
    if (last && use_jpeg) {
        GstElement* encoder = vt_source_add_element(source, "jpegenc", "encoder");
        GstElement* coded = add_filter(source, "coded", gst_caps_ref(jpeg));
        last =
            encoder && coded && gst_element_link_many(formats, encoder, coded, NULL) ? coded : NULL;
    }
    gst_caps_unref(raw);
    gst_caps_unref(jpeg);
    if (!last) {
        if (picture && formats)
            GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, (NULL), ("could not link the chain"));
        return NULL;
    }

    /* is-live makes the test source produce frames in real time, as a camera does. */
    g_object_set(picture, "is-live", TRUE, NULL);
    self->picture = gst_object_ref(picture);
    self->control = g_strdup(def->control);
    self->stamp = (FileStamp){FALSE, 0, 0, 0};
    self->next_check_us = 0;
    self->warmup_us = (gint64)def->warmup_ms * G_TIME_SPAN_MILLISECOND;
    self->started_us = 0;
    self->warm = self->warmup_us == 0;
    /* The default grey is applied before the control file is read, so a missing or unusable file
       leaves the picture grey. */
    apply_picture(self, DEFAULT_PICTURE);
    /* pulse_ms becomes the flash period in nanoseconds. With 0 the flash probe is never attached,
       so nearest_frame_to_instant never divides by zero. */
    self->flash_every = def->pulse_ms * GST_MSECOND;
    if (self->flash_every) {
        /* The flash probe sits on raw frames after the formats filter, so with JPEG the square is
           drawn before encoding. */
        GstPad* raw_pad = gst_element_get_static_pad(formats, "src");
        gst_pad_add_probe(raw_pad, GST_PAD_PROBE_TYPE_BUFFER, flash_probe, self, NULL);
        gst_object_unref(raw_pad);
    }
    /* The file is read now so the first frames already show its picture. The first probe call then
       finds the same stamp and does not read it again. */
    if (self->control) check_control(self);
    /* control_probe is needed only to follow the control file or to advance a warm-up. */
    if (self->control || !self->warm) {
        GstPad* picture_pad = gst_element_get_static_pad(picture, "src");
        gst_pad_add_probe(picture_pad, GST_PAD_PROBE_TYPE_BUFFER, control_probe, self, NULL);
        gst_object_unref(picture_pad);
    }
    return gst_element_get_static_pad(last, "src");
}

static void vt_cam_src_teardown(VtSource* source) {
    VtCamSrc* self = VT_CAM_SRC(source);
    /* Both clear calls set the fields to NULL, so finalize may run this again after a teardown. */
    gst_clear_object(&self->picture);
    g_clear_pointer(&self->control, g_free);
}

static void vt_cam_src_finalize(GObject* object) {
    vt_cam_src_teardown(VT_SOURCE(object));
    G_OBJECT_CLASS(vt_cam_src_parent_class)->finalize(object);
}

static void vt_cam_src_init(VtCamSrc* self) { (void)self; }

static void vt_cam_src_class_init(VtCamSrcClass* klass) {
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    G_OBJECT_CLASS(klass)->finalize = vt_cam_src_finalize;
    VT_SOURCE_CLASS(klass)->kind = VT_KIND_CAMERA;
    VT_SOURCE_CLASS(klass)->exclusive = TRUE;
    VT_SOURCE_CLASS(klass)->build = vt_cam_src_build;
    VT_SOURCE_CLASS(klass)->teardown = vt_cam_src_teardown;
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "Vistrel test camera", "Source/Video",
                                          "A live test picture, changeable through a control file",
                                          "Vistrel developers");
}
