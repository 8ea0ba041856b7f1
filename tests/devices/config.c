/*
 * Turns configuration text into VtDefinition records, one for each usable line. vt_config_parse
 * splits the text into lines. parse_line reads the leading kind word, split_fields breaks the rest
 * into key=value pairs in a hash table, and parse_device checks and converts those pairs into a
 * definition, building its caps with parse_video_formats or parse_audio_caps. Each problem is
 * printed by complain with the origin and line number, and only that line is dropped, never the
 * whole text. vt_config_load chooses the text, and vt_config_find loads afresh on every call and
 * returns a copy for the caller to free.
 */
#include "config.h"

#include <stdlib.h>
#include <string.h>

#define CONFIG_ENV "VISTREL_TESTDEV_CONFIG"
/* Used when a camera line has no formats field; the first entry becomes the preferred format. */
#define DEFAULT_CAMERA_FORMATS "raw:640x480@30,raw:320x240@30"
/* Set on every definition, cameras included, until a microphone's freq field overrides it. */
#define DEFAULT_FREQ_HZ 440.0

/* Every key accepted on any line, NULL-terminated. split_fields rejects any other key, and
   starts_with_key uses this list to decide where a value that holds spaces ends. */
static const gchar* const known_keys[] = {"name", "formats",  "control", "warmup", "fail", "freq",
                                          "rate", "channels", "flash",   "click",  "latency", NULL};

/* Any kind other than VT_KIND_CAMERA is reported as "microphone". */
const gchar* vt_kind_to_string(VtKind kind) {
    return kind == VT_KIND_CAMERA ? "camera" : "microphone";
}

/* Copies every field at once, then gives the copy its own name and control strings and its own
   caps reference, so either side can be freed with vt_definition_free without touching the other. */
VtDefinition* vt_definition_copy(const VtDefinition* def) {
    VtDefinition* copy = g_new0(VtDefinition, 1);
    *copy = *def;
    copy->name = g_strdup(def->name);
    copy->control = g_strdup(def->control);
    copy->caps = def->caps ? gst_caps_ref(def->caps) : NULL;
    return copy;
}

/* Accepts NULL and partly filled definitions, so parse_device can call it on any failure path and
   pointer arrays can use it as their free function. */
void vt_definition_free(VtDefinition* def) {
    if (!def) return;
    g_free(def->name);
    g_free(def->control);
    if (def->caps) gst_caps_unref(def->caps);
    g_free(def);
}

/* Origin is the file path or "(default)"; line is 1-based, taken from vt_config_parse. */
typedef struct {
    const gchar* origin;
    guint line;
} Where;

static void complain(const Where* where, const gchar* format, ...) G_GNUC_PRINTF(2, 3);

/* Each caller drops the line after calling this, hence the fixed suffix. Example output:
   "vistreltest: devices.conf:3: no name; line ignored". */
static void complain(const Where* where, const gchar* format, ...) {
    va_list args;
    va_start(args, format);
    gchar* text = g_strdup_vprintf(format, args);
    va_end(args);
    g_printerr("vistreltest: %s:%u: %s; line ignored\n", where->origin, where->line, text);
    g_free(text);
}

/* The length check makes the match exact: a length of 7 at "formats=..." matches "formats", but
   "form" or "formatsx" do not. */
static gboolean is_known_key(const gchar* start, gsize length) {
    for (const gchar* const* key = known_keys; *key; ++key) {
        if (strlen(*key) == length && strncmp(start, *key, length) == 0) return TRUE;
    }
    return FALSE;
}

/* True when text starts with "<known key>=" (surrounding blanks allowed before the '='). */
static gboolean starts_with_key(const gchar* text) {
    /* Only ASCII letters form the key, so "rate2=" is not a key; spaces, but not tabs, may sit
       before the '='. */
    const gchar* end = text;
    while (g_ascii_isalpha(*end)) ++end;
    if (end == text || !is_known_key(text, (gsize)(end - text))) return FALSE;
    while (*end == ' ') ++end;
    return *end == '=';
}

/* Fields are separated by ';' or tabs. A space followed by a known key also starts a field,
 * so "name=Камера 1 formats=..." reads as two fields while names may hold spaces. */
static gboolean split_fields(const gchar* text, GHashTable* fields, const Where* where) {
    /* Example: for " name=Camera 1 formats=raw:640x480@30", the value scan stops at the space
       before "formats" because a known key and '=' follow it. The table then holds name -> "Camera
       1" and formats -> "raw:640x480@30". */
    const gchar* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ';') ++p;
        if (!*p) break;
        /* An '=' lying past the next ';' or tab belongs to a later field. So in "foo;name=x" the
           field "foo" has no '=' and the line is rejected. */
        const gchar* eq = strchr(p, '=');
        const gchar* stop = strpbrk(p, ";\t");
        if (!eq || (stop && stop < eq)) {
            complain(where, "field without '=' near \"%.20s\"", p);
            return FALSE;
        }
        /* Stripping the key lets "name =x" work, which starts_with_key also allows. */
        gchar* key = g_strstrip(g_strndup(p, (gsize)(eq - p)));
        if (!is_known_key(key, strlen(key))) {
            complain(where, "unknown field \"%s\"", key);
            g_free(key);
            return FALSE;
        }
        const gchar* value = eq + 1;
        const gchar* end = value;
        while (*end && *end != ';' && *end != '\t' && !(*end == ' ' && starts_with_key(end + 1)))
            ++end;
        /* Duplicates are caught only after the value's end is found; the key copy is freed here
           because the table never took it. */
        if (g_hash_table_contains(fields, key)) {
            complain(where, "field \"%s\" given twice", key);
            g_free(key);
            return FALSE;
        }
        /* The table takes both strings and frees them through the destroy functions set in
           parse_line. An empty value such as "control=" is stored as "". */
        g_hash_table_insert(fields, key, g_strstrip(g_strndup(value, (gsize)(end - value))));
        /* The loop head skips the separator at end, so the next field starts at its key. */
        p = end;
    }
    return TRUE;
}

/* GLib rejects any text that is not wholly a decimal number within [min, max]. *out is written
   only on success. */
static gboolean parse_uint(const gchar* text, guint min, guint max, guint* out) {
    guint64 value = 0;
    if (!g_ascii_string_to_unsigned(text, 10, min, max, &value, NULL)) return FALSE;
    *out = (guint)value;
    return TRUE;
}

/* "WxH@F" or "WxH@N/D" */
static gboolean parse_geometry(const gchar* text, gint* width, gint* height, gint* fps_n,
                               gint* fps_d) {
    /* Examples: "640x480@30" gives 640, 480, 30/1. "1280x720@30000/1001" gives 1280, 720,
       30000/1001. Width and height must be 1..16384, and both rate parts 1..1000000. */
    gboolean ok = FALSE;
    gchar** size_rate = g_strsplit(text, "@", 2);
    /* Without an '@' the split gives one part, so ok stays FALSE. */
    if (g_strv_length(size_rate) == 2) {
        gchar** size = g_strsplit(size_rate[0], "x", 2);
        gchar** rate = g_strsplit(size_rate[1], "/", 2);
        /* d starts at 1, so a rate without "/D" means F/1. */
        guint w = 0, h = 0, n = 0, d = 1;
        ok = g_strv_length(size) == 2 && parse_uint(size[0], 1, 16384, &w) &&
             parse_uint(size[1], 1, 16384, &h) && parse_uint(rate[0], 1, 1000000, &n) &&
             (!rate[1] || parse_uint(rate[1], 1, 1000000, &d));
        *width = (gint)w;
        *height = (gint)h;
        *fps_n = (gint)n;
        *fps_d = (gint)d;
        g_strfreev(size);
        g_strfreev(rate);
    }
    g_strfreev(size_rate);
    return ok;
}

/* Kinds are compared case-insensitively. "jpeg" and "mjpeg" give image/jpeg with no format field.
   "raw" gives video/x-raw offering both YUY2 and I420. "yuy2" and "i420" each fix one format. Any
   other kind returns NULL. Every structure gets size, framerate and square pixels. */
static GstStructure* video_structure(const gchar* kind, gint width, gint height, gint fps_n,
                                     gint fps_d) {
    GstStructure* s;
    if (g_ascii_strcasecmp(kind, "jpeg") == 0 || g_ascii_strcasecmp(kind, "mjpeg") == 0) {
        s = gst_structure_new_empty("image/jpeg");
    } else {
        s = gst_structure_new_empty("video/x-raw");
        if (g_ascii_strcasecmp(kind, "raw") == 0) {
            GValue list = G_VALUE_INIT, item = G_VALUE_INIT;
            g_value_init(&list, GST_TYPE_LIST);
            g_value_init(&item, G_TYPE_STRING);
            g_value_set_static_string(&item, "YUY2");
            gst_value_list_append_value(&list, &item);
            g_value_set_static_string(&item, "I420");
            gst_value_list_append_value(&list, &item);
            /* take_value takes over the list, so only item still needs unsetting. */
            gst_structure_take_value(s, "format", &list);
            g_value_unset(&item);
        } else if (g_ascii_strcasecmp(kind, "yuy2") == 0) {
            gst_structure_set(s, "format", G_TYPE_STRING, "YUY2", NULL);
        } else if (g_ascii_strcasecmp(kind, "i420") == 0) {
            gst_structure_set(s, "format", G_TYPE_STRING, "I420", NULL);
        } else {
            gst_structure_free(s);
            return NULL;
        }
    }
    gst_structure_set(s, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                      GST_TYPE_FRACTION, fps_n, fps_d, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1,
                      1, NULL);
    return s;
}

/* The text is a comma-separated list of "kind:WxH@F" entries. One bad entry discards the whole
   caps and returns NULL after a complaint, and parse_device then drops the line. */
static GstCaps* parse_video_formats(const gchar* text, const Where* where) {
    GstCaps* caps = gst_caps_new_empty();
    gchar** formats = g_strsplit(text, ",", -1);
    for (gchar** f = formats; *f; ++f) {
        gchar* format = g_strstrip(*f);
        gchar* colon = strchr(format, ':');
        gint width = 0, height = 0, fps_n = 0, fps_d = 1;
        GstStructure* s = NULL;
        if (colon) {
            *colon = '\0';
            if (parse_geometry(colon + 1, &width, &height, &fps_n, &fps_d))
                s = video_structure(format, width, height, fps_n, fps_d);
            *colon = ':';
        }
        if (!s) {
            complain(where, "bad format \"%s\" (want raw|yuy2|i420|jpeg:WxH@FPS)", format);
            gst_caps_unref(caps);
            caps = NULL;
            break;
        }
        /* Appending keeps the listed order, which decides the default format. */
        gst_caps_append_structure(caps, s);
    }
    g_strfreev(formats);
    /* This case arises for "formats=", since splitting an empty string yields no entries and the
       loop never runs. */
    if (caps && gst_caps_is_empty(caps)) {
        complain(where, "no formats");
        gst_caps_unref(caps);
        caps = NULL;
    }
    return caps;
}

/* "48000" or "48000,44100": a single int or a list in the given order. */
static gboolean parse_int_choice(const gchar* text, guint min, guint max, GValue* out) {
    gchar** items = g_strsplit(text, ",", -1);
    guint count = g_strv_length(items);
    gboolean ok = count > 0;
    if (count == 1) {
        guint value = 0;
        ok = parse_uint(g_strstrip(items[0]), min, max, &value);
        g_value_init(out, G_TYPE_INT);
        g_value_set_int(out, (gint)value);
    } else if (ok) {
        g_value_init(out, GST_TYPE_LIST);
        for (guint i = 0; ok && i < count; ++i) {
            guint value = 0;
            GValue item = G_VALUE_INIT;
            ok = parse_uint(g_strstrip(items[i]), min, max, &value);
            g_value_init(&item, G_TYPE_INT);
            g_value_set_int(&item, (gint)value);
            gst_value_list_append_and_take_value(out, &item);
        }
    }
    g_strfreev(items);
    if (!ok && G_IS_VALUE(out)) g_value_unset(out);
    return ok;
}

/* Absent fields default to rates 48000,44100 and channels 2,1; their first entries win when
   microphone.c fixates the caps. The format is always S16LE interleaved, matching the microphone's
   pad template. */
static GstCaps* parse_audio_caps(const gchar* rate, const gchar* channels, const Where* where) {
    GValue rates = G_VALUE_INIT, counts = G_VALUE_INIT;
    if (!parse_int_choice(rate ? rate : "48000,44100", 1, 384000, &rates)) {
        complain(where, "bad rate \"%s\"", rate);
        return NULL;
    }
    if (!parse_int_choice(channels ? channels : "2,1", 1, 2, &counts)) {
        complain(where, "bad channels \"%s\" (1 or 2)", channels);
        g_value_unset(&rates);
        return NULL;
    }
    GstStructure* s = gst_structure_new("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                        G_TYPE_STRING, "interleaved", NULL);
    /* The structure takes both values, so neither is unset here. */
    gst_structure_take_value(s, "rate", &rates);
    gst_structure_take_value(s, "channels", &counts);
    return gst_caps_new_full(s, NULL);
}

/* Accepted forms are "make", "start" (same as "start:0"), "start:N", "after:MS" and "silent:MS".
   For example, "after:1500" sets VT_FAIL_AFTER with fail_after_ms 1500. Any other text returns
   FALSE. */
static gboolean parse_fail(const gchar* text, VtDefinition* def) {
    if (g_strcmp0(text, "make") == 0) {
        def->fail = VT_FAIL_MAKE;
    } else if (g_strcmp0(text, "start") == 0) {
        def->fail = VT_FAIL_START;
        def->fail_after_ms = 0;
    } else if (g_str_has_prefix(text, "start:") &&
               parse_uint(text + strlen("start:"), 0, G_MAXINT, &def->fail_after_ms)) {
        def->fail = VT_FAIL_START;
    } else if (g_str_has_prefix(text, "after:") &&
               parse_uint(text + strlen("after:"), 0, G_MAXINT, &def->fail_after_ms)) {
        def->fail = VT_FAIL_AFTER;
    } else if (g_str_has_prefix(text, "silent:") &&
               parse_uint(text + strlen("silent:"), 0, G_MAXINT, &def->fail_after_ms)) {
        def->fail = VT_FAIL_SILENT;
    } else {
        return FALSE;
    }
    return TRUE;
}

/* The name must be present, non-empty and valid UTF-8. Fields that belong only to the other kind
   reject the line; for example, a camera with freq= is rejected. */
static VtDefinition* parse_device(VtKind kind, GHashTable* fields, const Where* where) {
    const gchar* name = g_hash_table_lookup(fields, "name");
    if (!name || !*name) {
        complain(where, "no name");
        return NULL;
    }
    if (!g_utf8_validate(name, -1, NULL)) {
        complain(where, "name is not UTF-8");
        return NULL;
    }
    static const gchar* const camera_only[] = {"formats", "control", "warmup", "flash", NULL};
    static const gchar* const microphone_only[] = {"freq", "rate", "channels", "click",
                                                   "latency", NULL};
    /* A camera line is checked against the microphone-only keys, and the other way round. */
    for (const gchar* const* key = kind == VT_KIND_CAMERA ? microphone_only : camera_only; *key;
         ++key) {
        if (g_hash_table_contains(fields, *key)) {
            complain(where, "field \"%s\" does not apply to a %s", *key, vt_kind_to_string(kind));
            return NULL;
        }
    }

    VtDefinition* def = g_new0(VtDefinition, 1);
    def->kind = kind;
    def->name = g_strdup(name);
    def->freq_hz = DEFAULT_FREQ_HZ;
    const gchar* fail = g_hash_table_lookup(fields, "fail");
    /* silent:MS is parsed for either kind but accepted only on a microphone. */
    if (fail && (!parse_fail(fail, def) ||
                 (def->fail == VT_FAIL_SILENT && kind != VT_KIND_MICROPHONE))) {
        complain(where,
                 "bad fail \"%s\" (make, start, start:N, after:MS, or silent:MS for a microphone)",
                 fail);
        vt_definition_free(def);
        return NULL;
    }
    /* Cameras use "flash" and microphones "click", and both are stored in pulse_ms. The value must
       be at least 1; when the field is absent, pulse_ms stays 0, meaning no pulses. */
    const gchar* pulse = g_hash_table_lookup(fields, kind == VT_KIND_CAMERA ? "flash" : "click");
    if (pulse && !parse_uint(pulse, 1, G_MAXINT, &def->pulse_ms)) {
        complain(where, "bad %s \"%s\" (want milliseconds)",
                 kind == VT_KIND_CAMERA ? "flash" : "click", pulse);
        vt_definition_free(def);
        return NULL;
    }
    if (kind == VT_KIND_CAMERA) {
        const gchar* formats = g_hash_table_lookup(fields, "formats");
        /* A NULL result has already been reported and is handled by the caps check at the end. */
        def->caps = parse_video_formats(formats ? formats : DEFAULT_CAMERA_FORMATS, where);
        const gchar* control = g_hash_table_lookup(fields, "control");
        /* An empty "control=" counts as no control file. */
        def->control = control && *control ? g_strdup(control) : NULL;
        const gchar* warmup = g_hash_table_lookup(fields, "warmup");
        /* Warmup may be 0..60000 ms. */
        if (warmup && !parse_uint(warmup, 0, 60000, &def->warmup_ms)) {
            complain(where, "bad warmup \"%s\" (milliseconds)", warmup);
            vt_definition_free(def);
            return NULL;
        }
    } else {
        const gchar* freq = g_hash_table_lookup(fields, "freq");
        if (freq) {
            gchar* end = NULL;
            /* g_ascii_strtod always uses '.' as the decimal point. The whole value must be
               consumed, and the result must lie in (0, 20000]. */
            def->freq_hz = g_ascii_strtod(freq, &end);
            if (end == freq || *end || def->freq_hz <= 0.0 || def->freq_hz > 20000.0) {
                complain(where, "bad freq \"%s\"", freq);
                vt_definition_free(def);
                return NULL;
            }
        }
        const gchar* latency = g_hash_table_lookup(fields, "latency");
        /* Latency may be 0..2000 ms. */
        if (latency && !parse_uint(latency, 0, 2000, &def->latency_ms)) {
            complain(where, "bad latency \"%s\" (milliseconds, at most 2000)", latency);
            vt_definition_free(def);
            return NULL;
        }
        def->caps = parse_audio_caps(g_hash_table_lookup(fields, "rate"),
                                     g_hash_table_lookup(fields, "channels"), where);
    }
    /* Both caps parsers complain before returning NULL, so this path prints nothing further. */
    if (!def->caps) {
        vt_definition_free(def);
        return NULL;
    }
    return def;
}

/* Strips line in place. Blank lines and lines starting with '#' return NULL without a complaint. */
static VtDefinition* parse_line(gchar* line, const Where* where) {
    gchar* text = g_strstrip(line);
    if (!*text || *text == '#') return NULL;
    /* The kind word ends at a space, tab or ';', so "camera;name=x" is accepted. The length check
       rejects words such as "cameras". */
    gsize kind_length = strcspn(text, " \t;");
    VtKind kind;
    if (kind_length == strlen("camera") && strncmp(text, "camera", kind_length) == 0) {
        kind = VT_KIND_CAMERA;
    } else if (kind_length == strlen("microphone") &&
               strncmp(text, "microphone", kind_length) == 0) {
        kind = VT_KIND_MICROPHONE;
    } else {
        complain(where, "want \"camera\" or \"microphone\" first");
        return NULL;
    }
    /* Keys and values are owned by the table and freed with it, whichever way parsing ends. */
    GHashTable* fields = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    VtDefinition* def =
        split_fields(text + kind_length, fields, where) ? parse_device(kind, fields, where) : NULL;
    g_hash_table_unref(fields);
    return def;
}

/* A trailing newline produces a final empty line, which parse_line skips. g_strstrip also removes
   a '\r', so CRLF text parses the same way. The returned array frees its definitions. */
GPtrArray* vt_config_parse(const gchar* text, const gchar* origin) {
    GPtrArray* definitions = g_ptr_array_new_with_free_func((GDestroyNotify)vt_definition_free);
    gchar** lines = g_strsplit(text, "\n", -1);
    for (guint i = 0; lines[i]; ++i) {
        Where where = {origin, i + 1};
        VtDefinition* def = parse_line(lines[i], &where);
        if (def) g_ptr_array_add(definitions, def);
    }
    g_strfreev(lines);
    return definitions;
}

/* There are three outcomes. An unset variable gives one built-in camera and one microphone. An
   empty value or an unreadable file gives an empty array. Otherwise the file's text is parsed.
   Nothing is cached, so every call reads the file again. */
GPtrArray* vt_config_load(void) {
    const gchar* path = g_getenv(CONFIG_ENV);
    if (!path) {
        return vt_config_parse("camera name=Test Camera\nmicrophone name=Test Microphone\n",
                               "(default)");
    }
    gchar* text = NULL;
    if (!*path || !g_file_get_contents(path, &text, NULL, NULL)) {
        /* No file means no devices: that is how a test runs without a camera. */
        return g_ptr_array_new_with_free_func((GDestroyNotify)vt_definition_free);
    }
    GPtrArray* definitions = vt_config_parse(text, path);
    g_free(text);
    return definitions;
}

/* Matches are sought in file order and the first one wins; a NULL name accepts any definition of
   the kind. A copy is returned because the loaded array is freed before returning. */
VtDefinition* vt_config_find(VtKind kind, const gchar* name) {
    GPtrArray* definitions = vt_config_load();
    VtDefinition* found = NULL;
    for (guint i = 0; !found && i < definitions->len; ++i) {
        const VtDefinition* def = g_ptr_array_index(definitions, i);
        if (def->kind == kind && (!name || g_strcmp0(def->name, name) == 0))
            found = vt_definition_copy(def);
    }
    g_ptr_array_unref(definitions);
    return found;
}
