/* Test devices as listed in the file named by VISTREL_TESTDEV_CONFIG (see README.md). */
#ifndef VISTRELTEST_CONFIG_H
#define VISTRELTEST_CONFIG_H

#include <gst/gst.h>

G_BEGIN_DECLS

typedef enum { VT_KIND_CAMERA, VT_KIND_MICROPHONE } VtKind;

typedef enum {
    VT_FAIL_NONE,
    VT_FAIL_MAKE,   /* the device cannot make its element */
    VT_FAIL_START,  /* the element fails to start, like a busy camera, after fail_after_ms
                       starts of the device in this process that worked */
    VT_FAIL_AFTER,  /* the element streams for fail_after_ms, then reports the device lost */
    VT_FAIL_SILENT, /* microphone: hands over nothing after fail_after_ms, and says nothing */
} VtFail;

typedef struct {
    VtKind kind;
    gchar* name;     /* UTF-8 display name */
    GstCaps* caps;   /* every format the device offers, in the listed order */
    gchar* control;  /* camera: file holding the picture, or NULL */
    guint warmup_ms; /* camera: how long its picture takes to brighten to its colour */
    VtFail fail;
    guint fail_after_ms;
    gdouble freq_hz; /* microphone: tone frequency */
    guint pulse_ms;  /* camera: a flash, microphone: a click, every pulse_ms of running
                        time; 0 for none */
    guint latency_ms; /* microphone: how late each buffer is handed over after its last sample */
} VtDefinition;

VtDefinition* vt_definition_copy(const VtDefinition* def);
void vt_definition_free(VtDefinition* def);

/* Parses configuration text; lines that cannot be used are reported on stderr and left out.
 * Returns an array of VtDefinition*, owning them. */
GPtrArray* vt_config_parse(const gchar* text, const gchar* origin);

/* The devices to show now: the default set when VISTREL_TESTDEV_CONFIG is unset, none when it
 * names an empty or missing file. */
GPtrArray* vt_config_load(void);

/* The device of this kind with this name, or the first of the kind when name is NULL.
 * Returns a copy to free, or NULL. */
VtDefinition* vt_config_find(VtKind kind, const gchar* name);

const gchar* vt_kind_to_string(VtKind kind);

G_END_DECLS

#endif
