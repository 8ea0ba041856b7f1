// Bus messages of one pipeline, brought to the UI thread: the bus's poll descriptor is watched
// by a QSocketNotifier and every message is popped and handled there. The synchronous handler,
// which runs on streaming threads, only answers "prepare-window-handle" with a window id that
// the UI thread stored earlier.
#pragma once

#include <gst/gst.h>

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

#include "capture/gst/gst_handle.h"

class QSocketNotifier;

namespace capture {

class BusWatch : public QObject {
  public:
    // `on_message` is called on the UI thread for every message, and with nullptr after a
    // Wake(). It may dispose of the watch.
    BusWatch(GstBus* bus, std::function<void(GstMessage*)> on_message);
    ~BusWatch() override;

    // Where the video sink draws; 0 leaves the sink's question unanswered.
    void SetWindowHandle(guintptr window);

    // Calls on_message(nullptr) soon, from the event loop.
    void Wake();

    // Stops watching and removes the synchronous handler. Safe from inside on_message: the
    // watch then goes once the event loop is back.
    static void Dispose(std::unique_ptr<BusWatch> watch);

  private:
    struct SyncState {
        std::atomic<guintptr> window{0};
    };
    static GstBusSyncReply OnSyncMessage(GstBus* bus, GstMessage* message, gpointer data);
    void Dispatch();
    void Close();

    BusHandle bus_;
    std::function<void(GstMessage*)> on_message_;
    QSocketNotifier* notifier_ = nullptr;  // child of this
    SyncState* sync_ = nullptr;            // owned by the bus's synchronous handler
    int dispatch_depth_ = 0;               // a modal dialog in on_message can nest dispatches
    bool closed_ = false;
};

}  // namespace capture
