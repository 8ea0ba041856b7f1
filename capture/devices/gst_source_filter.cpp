/*
 * Wraps a device's source element, its device and the user's shared DeviceSettings as a capture
 * filter. For video, the constructor puts a downstream event probe on the element's "src" pad; on
 * the streaming thread it turns each CAPS event into a VideoFormat and stores it in a
 * mutex-guarded SharedFormat, which NegotiatedFormat reads from other threads. The probe holds its
 * own heap copy of the shared_ptr to that cell, released by GLib's destroy notify, so the cell
 * stays valid if the filter goes during a probe call. Property pages come from PagesOfFilter, and
 * SetGraph keeps the graph pointer and name that QueryFilterInfo reports.
 */
#include "capture/devices/gst_source_filter.h"

#include <cstring>

#include "capture/devices/device_pages.h"
#include "capture/devices/gst_stream_config.h"

namespace capture {

void SharedFormat::Set(const VideoFormat& format) {
    std::lock_guard lock(mutex_);
    format_ = format;
}

void SharedFormat::Clear() {
    std::lock_guard lock(mutex_);
    format_.reset();
}

std::optional<VideoFormat> SharedFormat::Get() const {
    std::lock_guard lock(mutex_);
    return format_;
}

namespace {

using FormatCell = std::shared_ptr<SharedFormat>;

// Runs for every downstream event; caps that FormatFromCaps cannot read (not JPEG or raw video, or
// lacking a size) leave the last recorded format untouched, and the event always passes on.
GstPadProbeReturn RecordNegotiatedFormat(GstPad*, GstPadProbeInfo* info, gpointer cell) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        if (std::optional<VideoFormat> format = FormatFromCaps(caps))
            (*static_cast<FormatCell*>(cell))->Set(*format);
    }
    return GST_PAD_PROBE_OK;
}

// Destroy notify for the probe's user data: deleting the heap-held shared_ptr drops the probe's
// share of the cell.
void ReleaseFormatCell(gpointer cell) {
    const std::unique_ptr<FormatCell> owned(static_cast<FormatCell*>(cell));
}

}  // namespace

GstSourceFilter::GstSourceFilter(ElementHandle element, DeviceHandle device, MediaType type,
                                 std::shared_ptr<DeviceSettings> settings)
    : element_(std::move(element)),
      device_(std::move(device)),
      type_(type),
      settings_(std::move(settings)) {
    // The graph is stopped before the format dialog asks, so the format in use is noted while
    // it streams.
    if (type_ != MediaType::Video || !element_) return;
    source_pad_ = PadHandle::Adopt(gst_element_get_static_pad(element_.get(), "src"));
    if (!source_pad_) return;
    // The probe gets a separate shared_ptr released into GLib's keeping; the id is kept so the
    // destructor can remove it.
    probe_id_ = gst_pad_add_probe(
        source_pad_.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, RecordNegotiatedFormat,
        std::make_unique<FormatCell>(negotiated_).release(), ReleaseFormatCell);
}

GstSourceFilter::~GstSourceFilter() {
    // A probe_id_ of zero means no probe was added: an audio filter, or a missing element or "src"
    // pad.
    if (source_pad_ && probe_id_) gst_pad_remove_probe(source_pad_.get(), probe_id_);
}

HRESULT GstSourceFilter::GetPages(CAUUID& pages) {
    return AllocatePages(PagesOfFilter(*this), pages);
}

// A null name or any other interface answers S_OK; only the page interface depends on having
// pages.
HRESULT GstSourceFilter::CanQuery(const char* interface_name) {
    if (interface_name && std::strcmp(interface_name, ISpecifyPropertyPages::kInterfaceName) == 0)
        return PagesOfFilter(*this).empty() ? E_NOINTERFACE : S_OK;
    return S_OK;
}

void GstSourceFilter::SetGraph(IFilterGraph* graph, std::wstring name) {
    graph_ = graph;
    name_ = std::move(name);
}

HRESULT GstSourceFilter::QueryFilterInfo(FILTER_INFO& info) {
    info.achName = name_;
    info.pGraph = ComPtr<IFilterGraph>::Share(graph_);
    return S_OK;
}

}  // namespace capture
