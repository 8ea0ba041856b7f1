/*
 * Carries one pipeline's bus messages to the UI thread: a QSocketNotifier on the bus's poll
 * descriptor triggers Dispatch, which pops every queued message. A synchronous handler on
 * streaming threads consumes only window-handle requests. Close disables both paths, and Dispose
 * defers deletion while a dispatch is running.
 */
#include "capture/graph/gst_bus_watch.h"

#include <gst/video/videooverlay.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

namespace capture {

Q_DECLARE_LOGGING_CATEGORY(lcGraph)

BusWatch::BusWatch(GstBus* bus, std::function<void(GstMessage*)> on_message)
    : bus_(BusHandle::Share(bus)), on_message_(std::move(on_message)) {
    // The state is handed to the bus, whose destroy notify deletes it; sync_ only borrows it until
    // Close.
    auto sync = std::make_unique<SyncState>();
    sync_ = sync.get();
    gst_bus_set_sync_handler(
        bus_.get(), &BusWatch::OnSyncMessage, sync.release(),
        [](gpointer data) { std::unique_ptr<SyncState> owned(static_cast<SyncState*>(data)); });
    if (!QCoreApplication::instance()) {
        // Nothing can be delivered without an event loop; the pipeline still runs.
        qCInfo(lcGraph) << "no application object: bus messages are not watched";
        return;
    }
    GPollFD poll_fd{};
    gst_bus_get_pollfd(bus_.get(), &poll_fd);
    notifier_ = new QSocketNotifier(poll_fd.fd, QSocketNotifier::Read, this);
    QObject::connect(notifier_, &QSocketNotifier::activated, this, [this] { Dispatch(); });
}

BusWatch::~BusWatch() { Close(); }

void BusWatch::SetWindowHandle(guintptr window) {
    // Atomic because OnSyncMessage reads it on streaming threads; after Close sync_ is null and
    // the call does nothing.
    if (sync_) sync_->window.store(window, std::memory_order_release);
}

void BusWatch::Wake() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Queued calls can arrive after Close; the depth count keeps Dispose from deleting the
            // watch under this call.
            if (closed_) return;
            ++dispatch_depth_;
            on_message_(nullptr);
            --dispatch_depth_;
        },
        Qt::QueuedConnection);
}

void BusWatch::Dispose(std::unique_ptr<BusWatch> watch) {
    if (!watch) return;
    watch->Close();
    // Deleting the notifier under its own signal is not allowed.
    if (watch->dispatch_depth_ > 0) watch.release()->deleteLater();
}

void BusWatch::Close() {
    if (closed_) return;
    closed_ = true;
    if (notifier_) notifier_->setEnabled(false);
    // The state goes with the handler, once no streaming thread is inside it.
    gst_bus_set_sync_handler(bus_.get(), nullptr, nullptr, nullptr);
    sync_ = nullptr;
}

void BusWatch::Dispatch() {
    ++dispatch_depth_;
    // Rechecked for each message because on_message_ may dispose of the watch; the loop then stops
    // popping.
    while (!closed_) {
        MessageHandle message = MessageHandle::Adopt(gst_bus_pop(bus_.get()));
        if (!message) break;
        on_message_(message.get());
    }
    --dispatch_depth_;
}

GstBusSyncReply BusWatch::OnSyncMessage(GstBus*, GstMessage* message, gpointer data) {
    if (!gst_is_video_overlay_prepare_window_handle_message(message)) return GST_BUS_PASS;
    // A zero window leaves the sink to choose its own, yet the message is still dropped.
    const guintptr window = static_cast<SyncState*>(data)->window.load(std::memory_order_acquire);
    if (window != 0 && GST_IS_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)))
        gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(GST_MESSAGE_SRC(message)), window);
    // A dropped message is ours to release; kept, it would hold its sink alive.
    MessageHandle::Adopt(message);
    return GST_BUS_DROP;
}

}  // namespace capture
