// Device listing on GStreamer: the system device enumerator, its monikers and property bags.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/devices/device_choice.h"
#include "capture/devices/gst_source_filter.h"
#include "capture/dshow.h"
#include "capture/gst/gst_handle.h"

namespace capture {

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

// What the providers list for one category, before the choice among them.
struct ProbedDevices {
    std::vector<DeviceHandle> devices;
    std::vector<ListedDevice> described;  // one for each of `devices`
};
ProbedDevices ProbeDevices(DeviceCategory category);

// A listing made ahead of the first enumerator's call; each category is handed out once.
class EarlyListing {
  public:
    virtual ~EarlyListing() = default;
    virtual std::optional<ProbedDevices> Take(DeviceCategory category) = 0;
};

class GstDevEnum : public ICreateDevEnum {
  public:
    explicit GstDevEnum(std::shared_ptr<EarlyListing> early = nullptr);
    HRESULT CreateClassEnumerator(DeviceCategory category, ComPtr<IEnumMoniker>& out,
                                  unsigned flags) override;

  private:
    std::shared_ptr<EarlyListing> early_;
};

// A text in a device's properties; empty when there is none.
std::string DeviceProperty(const GstStructure* props, const char* key);
// The node a camera's properties name: PipeWire's "api.v4l2.path", else V4L2's "device.path".
std::string DeviceNodePath(const GstStructure* props);

std::wstring WideFromUtf8(const char* text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace capture
