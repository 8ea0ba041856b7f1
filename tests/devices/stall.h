/* A tracer that stalls file-writing sinks on demand (see stall.c). */
#ifndef VISTRELTEST_STALL_H
#define VISTRELTEST_STALL_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define VT_TYPE_STALL_TRACER (vt_stall_tracer_get_type())
G_DECLARE_FINAL_TYPE(VtStallTracer, vt_stall_tracer, VT, STALL_TRACER, GstTracer)

G_END_DECLS

#endif
