// Device listing on GStreamer: the system device enumerator, its monikers and property bags.
#pragma once

#include <memory>
#include <string>

#include "capture/device_choice.h"
#include "capture/dshow.h"
#include "capture/gst_handle.h"
#include "capture/gst_source_filter.h"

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

class GstDevEnum : public ICreateDevEnum {
  public:
    HRESULT CreateClassEnumerator(DeviceCategory category, ComPtr<IEnumMoniker>& out,
                                  unsigned flags) override;
};

// A text in a device's properties; empty when there is none.
std::string DeviceProperty(const GstStructure* props, const char* key);
// The node a camera's properties name: PipeWire's "api.v4l2.path", else V4L2's "device.path".
std::string DeviceNodePath(const GstStructure* props);

std::wstring WideFromUtf8(const char* text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace capture
