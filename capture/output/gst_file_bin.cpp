/*
 * Keeps the first error a bin's writer posts, noted on whatever thread posted it, in a
 * WriterErrors that other threads can read under its mutex. MakeFileBin attaches a shared
 * WriterErrors to the bin as qdata, and SetFileBinWriter then names the child whose errors count.
 * Sync errors carry a named empty details structure, so they are told apart and never taken as the
 * first error.
 */
#include "capture/output/gst_file_bin.h"

namespace capture {

namespace {
constexpr const char* kSyncErrorDetails = "vistrel-file-sync";
}

// The empty structure named kSyncErrorDetails is the tag that IsSyncError looks for.
GstMessage* NewSyncError(GstObject* writer, GError* error, const char* debug) {
    return gst_message_new_error_with_details(writer, error, debug,
                                              gst_structure_new_empty(kSyncErrorDetails));
}

bool IsSyncError(GstMessage* message) {
    const GstStructure* details = nullptr;
    // Only error messages carry error details, so the type is checked before parsing.
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return false;
    gst_message_parse_error_details(message, &details);
    return details && gst_structure_has_name(details, kSyncErrorDetails);
}

struct FileBinAccess {
    static void Note(WriterErrors& errors, GstMessage* message) {
        std::lock_guard lock(errors.mutex_);
        // Later errors, those from other children and tagged sync errors are all dropped; the
        // first one kept stays until the WriterErrors goes.
        if (errors.first_ || GST_MESSAGE_SRC(message) != GST_OBJECT(errors.writer_) ||
            IsSyncError(message))
            return;
        errors.first_ = MessageHandle::Share(message);
    }
    static void SetWriter(WriterErrors& errors, GstElement* writer) {
        std::lock_guard lock(errors.mutex_);
        errors.writer_ = writer;
    }
};

MessageHandle WriterErrors::first() const {
    std::lock_guard lock(mutex_);
    return first_;
}

namespace {

GstBinClass* parent_class = nullptr;

GQuark ErrorsQuark() { return g_quark_from_static_string("vistrel-writer-errors"); }

// Null for a bin without attached errors, so callers skip the note.
WriterErrors* ErrorsOf(gpointer bin) {
    auto* held = static_cast<std::shared_ptr<WriterErrors>*>(
        g_object_get_qdata(G_OBJECT(bin), ErrorsQuark()));
    return held ? held->get() : nullptr;
}

void HandleMessage(GstBin* bin, GstMessage* message) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        if (WriterErrors* errors = ErrorsOf(bin)) FileBinAccess::Note(*errors, message);
    // Chained to the parent, so the bin's usual handling of the message goes on as before.
    parent_class->handle_message(bin, message);
}

void ClassInit(gpointer klass, gpointer) {
    parent_class = static_cast<GstBinClass*>(g_type_class_peek_parent(klass));
    static_cast<GstBinClass*>(klass)->handle_message = &HandleMessage;
}

// A bin with nothing of its own but its message handler.
GType FileBinType() {
    // Registered on the first call only; the static local makes later calls return the same type.
    static const GType type =
        g_type_register_static_simple(GST_TYPE_BIN, "VistrelFileBin", sizeof(GstBinClass),
                                      &ClassInit, sizeof(GstBin), nullptr, GTypeFlags{});
    return type;
}

}  // namespace

ElementHandle MakeFileBin(const char* name, std::shared_ptr<WriterErrors> errors) {
    GstElement* bin = GST_ELEMENT(g_object_new(FileBinType(), "name", name, nullptr));
    // The bin owns its share: the handler runs on streaming threads as long as the bin lives.
    auto held = std::make_unique<std::shared_ptr<WriterErrors>>(std::move(errors));
    // The destroy callback deletes the heap shared_ptr, letting go the bin's share when the qdata
    // is dropped.
    g_object_set_qdata_full(G_OBJECT(bin), ErrorsQuark(), held.release(), [](gpointer p) {
        std::unique_ptr<std::shared_ptr<WriterErrors>>(static_cast<std::shared_ptr<WriterErrors>*>(p));
    });
    return ElementHandle::Adopt(bin);
}

void SetFileBinWriter(GstElement* bin, GstElement* writer) {
    // Does nothing on a bin without attached errors.
    if (WriterErrors* errors = ErrorsOf(bin)) FileBinAccess::SetWriter(*errors, writer);
}

}  // namespace capture
