// Device listing on GStreamer: the system device enumerator, its monikers and property bags, and
// the capture filter a moniker makes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/dshow.h"
#include "capture/gst_handle.h"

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

// How a listed device becomes its source element; decided once, when devices are listed.
enum class DeviceBinding {
    DeviceElement,   // the element the device makes
    PipeWireSource,  // a pipewiresrc reading the device's PipeWire node
};

class GstMoniker : public IMoniker {
  public:
    GstMoniker(DeviceHandle device, MediaType type,
               DeviceBinding binding = DeviceBinding::DeviceElement);
    HRESULT BindToStorage(ComPtr<IPropertyBag>& bag) override;
    HRESULT BindToObject(ComPtr<IBaseFilter>& filter) override;
    GstDevice* device() const { return device_.get(); }

  private:
    DeviceHandle device_;
    MediaType type_;
    DeviceBinding binding_;
    std::shared_ptr<DeviceSettings> settings_ = std::make_shared<DeviceSettings>();
};

class GstDevEnum : public ICreateDevEnum {
  public:
    HRESULT CreateClassEnumerator(DeviceCategory category, ComPtr<IEnumMoniker>& out,
                                  unsigned flags) override;
};

// What the listing keeps of one device, for the choice below.
struct ListedDevice {
    std::string provider;      // factory name of the provider, e.g. "v4l2deviceprovider"
    std::string name;          // display name
    std::string node_path;     // V4L2 device node where known
    std::string device_class;  // the "device.class" property, "monitor" for output monitors
    // Factory of the element the device makes, and whether that is a source: PipeWire's
    // provider makes a pipewiresink for a virtual microphone. Empty when it makes none.
    std::string element;
    bool element_is_source = true;
    // "object.serial" of the PipeWire node behind the device, whichever provider lists it
    // (pipewire-pulse hands it on); empty where there is no PipeWire.
    std::string pipewire_serial;
};

struct ChosenDevice {
    std::size_t index;  // into the listed devices
    DeviceBinding binding;
    bool operator==(const ChosenDevice&) const = default;
};

// One provider policy: a device reported by several providers is listed once (for cameras the
// V4L2 one, since its node is needed for the camera's controls; for a PipeWire node the entry
// that makes a source, PulseAudio's first, since pulsesrc has the volume the sound page sets),
// sound inputs of the hardware (ALSA) only where no sound server lists any, monitors of
// outputs are no microphones, and every device listed gives a source: a PipeWire node whose
// element is not one is read through pipewiresrc, any other such device is left out. Returns
// the devices to list, in the order given.
std::vector<ChosenDevice> ChooseDevices(const std::vector<ListedDevice>& devices,
                                        DeviceCategory category);

std::wstring WideFromUtf8(const char* text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace capture
