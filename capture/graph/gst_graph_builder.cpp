// The capture graph builder: checks what the window asks for and lets the graph build it.
#include <QDir>
#include <QFileInfo>
#include <QString>

#include <chrono>

#include "base/run_within.h"
#include "capture/devices/gst_stream_config.h"
#include "capture/graph/gst_filter_graph.h"

namespace capture {

namespace {

constexpr auto kCheckTimeout = std::chrono::milliseconds(500);

// What can be known before writing starts; the rest comes from the file writer on the bus.
bool CanWrite(const std::wstring& path) {
    const QFileInfo file(QString::fromStdWString(path));
    const QFileInfo folder(file.absolutePath());
    if (!folder.isDir() || !folder.isWritable()) return false;
    return !file.exists() || (file.isFile() && file.isWritable());
}

}  // namespace

HRESULT GstCaptureGraphBuilder::SetFiltergraph(IGraphBuilder* graph) {
    if (!graph) return E_POINTER;
    if (graph_) return E_UNEXPECTED;
    auto* ours = dynamic_cast<GstFilterGraph*>(graph);
    if (!ours) return E_INVALIDARG;
    graph_ = ComPtr<GstFilterGraph>::Share(ours);
    return S_OK;
}

HRESULT GstCaptureGraphBuilder::RenderStream(PinCategory category, MediaType type, IUnknown* source,
                                             IBaseFilter* intermediate, IBaseFilter* sink) {
    if (!graph_) return E_UNEXPECTED;
    if (!source) return E_POINTER;
    if (intermediate) return E_NOTIMPL;
    GstFilterGraph::Source* found = graph_->FindSource(source);
    if (!found || found->source->type() != type) return E_INVALIDARG;
    if (graph_->running()) return E_UNEXPECTED;

    if (category == PinCategory::Preview) {
        if (sink) return E_INVALIDARG;
        return type == MediaType::Video ? graph_->RenderPreviewVideo(*found)
                                        : graph_->RenderPreviewAudio(*found);
    }
    auto* mux = dynamic_cast<GstMuxFilter*>(sink);
    if (!mux || mux->graph() != graph_.Get()) return E_INVALIDARG;
    return graph_->RenderCapture(*found);
}

HRESULT GstCaptureGraphBuilder::SetOutputFileName(MediaSubtype type, const wchar_t* path,
                                                  ComPtr<IBaseFilter>& mux,
                                                  ComPtr<IFileSinkFilter>& sink) {
    mux = nullptr;
    sink = nullptr;
    if (!graph_) return E_UNEXPECTED;
    if (!path) return E_POINTER;
    if (type != MediaSubtype::Avi || !*path) return E_INVALIDARG;
    if (graph_->running() || graph_->writes_file()) return E_UNEXPECTED;
    const std::wstring wide(path);
    // Off the UI thread and bounded: a disk that does not answer is not refused here, the
    // writer's own stall watch tells of it.
    if (!base::RunWithin(kCheckTimeout, [wide] { return CanWrite(wide); }).value_or(true))
        return E_FAIL;
    if (HRESULT hr = graph_->CreateFileOutput(Utf8FromWide(wide)); FAILED(hr)) return hr;
    mux = MakeCom<GstMuxFilter>(graph_);
    sink = MakeCom<GstFileSinkFilter>(graph_, wide);
    return S_OK;
}

// The camera's stream configuration; the format chosen there is kept in the device's settings
// and taken up by this graph's next Run and by every later graph.
HRESULT GstCaptureGraphBuilder::FindInterface(PinCategory, MediaType type, IBaseFilter* filter,
                                              ComPtr<IAMStreamConfig>& out) {
    out = nullptr;
    if (!filter) return E_POINTER;
    auto* camera = dynamic_cast<GstSourceFilter*>(filter);
    if (type != MediaType::Video || !camera) return E_NOINTERFACE;
    return CreateStreamConfig(camera, out);
}

}  // namespace capture
