// Graph building on GStreamer: the filter graph (one pipeline) and the capture graph builder that
// adds preview and file branches to it.
//
// Which failures come back from a call and which arrive later:
//
// From the call itself, before anything runs:
//   - an element that cannot be made or linked (a missing plugin): E_FAIL, and the pipeline is
//     left as it was before the call;
//   - no source (null): E_POINTER; a source that is not a capture filter added to this graph,
//     or whose kind differs from the media type asked for: E_INVALIDARG;
//   - no graph set on the builder: E_UNEXPECTED; building while the graph runs, or a branch
//     rendered twice: E_UNEXPECTED;
//   - an output file whose folder is missing or not writable, or that exists and cannot be
//     written: E_FAIL from SetOutputFileName.
//   Run returns S_OK once the pipeline was asked to play, whatever then happens, and
//   E_UNEXPECTED on a file-writing graph that was stopped (it would start the file over).
//   Stop completes the file (gst_file_output.h): S_OK, S_FALSE when the file never started,
//   VFW_E_FILE_CUT when its inputs did not drain within 2 s and the file was completed without
//   their rest, VFW_E_FILE_UNFINISHED when the writer failed or stalled (the file holds what was
//   written; its writer is set aside), VFW_E_FILE_WRITE_FAILED when a write or a sync failed
//   while the file was completed (GetStopEvent tells it as the bus would have),
//   VFW_E_FILE_NOT_SYNCED when the disk did not confirm the completed file within 1 s. A file
//   being written is synced about every second, and a sync that fails or waits for the disk for
//   5 s is told as a write that did. The pipeline then gets 0.8 s to reach NULL; past that it
//   is left to get there on its own thread (VFW_E_TIMEOUT) and the graph is not used again.
//   Releasing the last reference stops the graph the same way, completing its file first.
//
// Later, on the bus: a device that cannot be opened (busy, gone), formats that cannot be
// negotiated, errors writing the file (disk full, file too large), a camera unplugged, a file
// writer that took nothing for 5 s. The first of these is delivered once, on the UI thread, to
// the SetNotify handler as GraphEvent{kind, recording, reason, origin}, `recording` telling
// whether the graph writes a file, `origin` the path of the element it came from; one that
// comes before a handler is set waits for it. Warnings are only logged ("vistrel.graph").
//
// Where GStreamer's GST_DEBUG_DUMP_DOT_DIR is set, a failed build step, a Run whose state change
// failed and every error on the bus write the pipeline's graph there, as
// "vistrel-PIPELINE-WHAT.dot" (e.g. "vistrel-pipeline0-error-camera-source.dot").
//
// The window must give the video a native child widget of the panel (put_Owner) sized to the
// panel, and needs a running Qt event loop for events to arrive.
#pragma once

#include "capture/dshow.h"

namespace capture {

HRESULT CreateGstFilterGraph(ComPtr<IUnknown>& out);
HRESULT CreateGstCaptureGraphBuilder(ComPtr<IUnknown>& out);

}  // namespace capture
