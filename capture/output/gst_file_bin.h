// The file output's bin. A bin sees each message of its children as it is posted, on the
// poster's thread: this one keeps the first error of its writer, so that Complete (on the UI
// thread, which then handles no bus message) knows a write failed while it drained the file.
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>

#include "capture/gst/gst_handle.h"

namespace capture {

// An error message that says a sync of the file failed, which the writer's own errors do not:
// the writer still passes end-of-stream on after it.
GstMessage* NewSyncError(GstObject* writer, GError* error, const char* debug);
bool IsSyncError(GstMessage* message);

class WriterErrors {
  public:
    // The first error the writer posted (a failed sync's aside); null while none was.
    MessageHandle first() const;

  private:
    friend struct FileBinAccess;
    mutable std::mutex mutex_;
    GstElement* writer_ = nullptr;  // compared only: the bin holds it
    MessageHandle first_;
};

// A bin named `name` whose errors from `writer`, once the writer is inside it, go to `errors`.
ElementHandle MakeFileBin(const char* name, std::shared_ptr<WriterErrors> errors);
void SetFileBinWriter(GstElement* bin, GstElement* writer);

}  // namespace capture
