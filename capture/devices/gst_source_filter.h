// The capture filter a moniker makes: the device's source element, with the settings the user
// chose for the device and the format its camera last streamed in.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/dshow.h"
#include "capture/gst/gst_handle.h"

namespace capture {

// Settings the user chose for one device; they outlive every graph built from it.
struct DeviceSettings {
    std::optional<VideoFormat> format;
    std::optional<double> volume;
    std::optional<bool> mute;
};

// The format a camera's source pad last negotiated, written from the streaming thread.
class SharedFormat {
  public:
    void Set(const VideoFormat& format);
    void Clear();
    std::optional<VideoFormat> Get() const;

  private:
    mutable std::mutex mutex_;
    std::optional<VideoFormat> format_;
};

// The capture filter: the device's source element, not yet in a pipeline. It offers the
// device's property pages where there is anything to show.
class GstSourceFilter : public IBaseFilter, public ISpecifyPropertyPages {
  public:
    GstSourceFilter(ElementHandle element, DeviceHandle device, MediaType type,
                    std::shared_ptr<DeviceSettings> settings);
    ~GstSourceFilter() override;

    HRESULT QueryFilterInfo(FILTER_INFO& info) override;
    HRESULT GetPages(CAUUID& pages) override;
    // A filter with nothing to show has no pages at all.
    HRESULT CanQuery(const char* interface_name) override;

    GstElement* element() const { return element_.get(); }
    GstDevice* device() const { return device_.get(); }
    MediaType type() const { return type_; }
    DeviceSettings& settings() const { return *settings_; }
    // Set by the graph that holds the filter; the graph clears it when it goes.
    void SetGraph(IFilterGraph* graph, std::wstring name);
    // What the camera streamed in while its graph last ran; nothing before that.
    std::optional<VideoFormat> NegotiatedFormat() const { return negotiated_->Get(); }
    // A new format was asked for: the old one no longer tells what is in use.
    void ForgetNegotiatedFormat() { negotiated_->Clear(); }

  private:
    ElementHandle element_;
    DeviceHandle device_;
    MediaType type_;
    std::shared_ptr<DeviceSettings> settings_;
    IFilterGraph* graph_ = nullptr;  // not counted: the graph owns the filter
    std::wstring name_;
    // Shared with the pad probe, which may outlive the filter by a call in flight.
    std::shared_ptr<SharedFormat> negotiated_ = std::make_shared<SharedFormat>();
    PadHandle source_pad_;
    gulong probe_id_ = 0;
};

}  // namespace capture
