/*
 * Reads capture formats from caps, finds a format in a camera's mode list, and implements
 * IAMStreamConfig over a GstSourceFilter. The modes come from the device's caps, or from the
 * element's "src" pad query when no device is behind it, through ListCameraModes. GetFormat
 * prefers the format last negotiated, then the user's stored choice, then ChooseCameraFormat's
 * default. SetFormat accepts only a format found among the modes, stores the listed mode in the
 * shared DeviceSettings for later graphs, and drops a negotiated format that no longer matches so
 * GetFormat reports the new choice.
 */
#include "capture/devices/gst_stream_config.h"

#include <string>
#include <utility>

#include "capture/devices/device_pages.h"
#include "capture/devices/gst_source_filter.h"
#include "capture/gst/gst_graph_format.h"

namespace capture {

namespace {

// Cross-multiplies in 64 bits so equal fractions compare equal: 60/2 against 30/1 gives 60*1 ==
// 30*2.
bool SameRate(const VideoFormat& a, const VideoFormat& b) {
    return static_cast<long long>(a.fps_numerator) * b.fps_denominator ==
           static_cast<long long>(b.fps_numerator) * a.fps_denominator;
}

}  // namespace

std::optional<VideoFormat> FormatFromCaps(const GstCaps* caps) {
    // Only the first structure is read, so caps are expected to be fixed; empty or ANY caps give
    // nothing.
    if (!caps || gst_caps_get_size(caps) == 0 || gst_caps_is_any(caps)) return std::nullopt;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    VideoFormat format;
    if (gst_structure_has_name(s, "image/jpeg")) {
        // A JPEG stream carries no format name, so it is always reported as MJPG.
        format.pixel_format = "MJPG";
    } else if (gst_structure_has_name(s, "video/x-raw")) {
        const gchar* name = gst_structure_get_string(s, "format");
        if (!name) return std::nullopt;
        format.pixel_format = name;
    } else {
        return std::nullopt;
    }
    if (!gst_structure_get_int(s, "width", &format.width) ||
        !gst_structure_get_int(s, "height", &format.height))
        return std::nullopt;
    if (!gst_structure_get_fraction(s, "framerate", &format.fps_numerator,
                                    &format.fps_denominator)) {
        // A missing or non-fraction framerate becomes the open rate 0/1, which FindFormat matches
        // to any rate of the same picture.
        format.fps_numerator = 0;
        format.fps_denominator = 1;
    }
    return format;
}

// The exact pass runs first, so an open rate falls back to the first matching picture only when no
// mode has rate 0. Example: modes [YUY2 640x480 30/1, YUY2 640x480 15/1] and YUY2 640x480 0/1 fail
// the first pass (0*1 != 30*1, 0*1 != 15*1) and the second returns 0.
int FindFormat(const std::vector<VideoFormat>& modes, const VideoFormat& format) {
    auto same_picture = [&](const VideoFormat& m) {
        return m.pixel_format == format.pixel_format && m.width == format.width &&
               m.height == format.height;
    };
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (same_picture(modes[i]) && SameRate(modes[i], format)) return static_cast<int>(i);
    if (format.fps_numerator == 0) {
        for (std::size_t i = 0; i < modes.size(); ++i)
            if (same_picture(modes[i])) return static_cast<int>(i);
    }
    return -1;
}

namespace {

class GstStreamConfig : public IAMStreamConfig, public ISpecifyPropertyPages {
  public:
    explicit GstStreamConfig(ComPtr<GstSourceFilter> filter) : filter_(std::move(filter)) {}

    HRESULT GetStreamCaps(std::vector<VideoFormat>& formats) override {
        // An empty mode list fails the call, which in turn makes SetFormat fail.
        formats = ListCameraModes(Offered().get());
        return formats.empty() ? E_FAIL : S_OK;
    }

    // The format the camera streamed in last, else the one the next graph will ask for.
    HRESULT GetFormat(VideoFormat& format) override {
        if (std::optional<VideoFormat> used = filter_->NegotiatedFormat()) {
            format = *used;
            return S_OK;
        }
        if (filter_->settings().format) {
            format = *filter_->settings().format;
            return S_OK;
        }
        // The default is chosen from what the device offers now; it is not stored in the settings.
        if (std::optional<VideoFormat> chosen = ChooseCameraFormat(Offered().get())) {
            format = *chosen;
            return S_OK;
        }
        return E_FAIL;
    }

    // Kept for every graph built from this camera until the program ends.
    HRESULT SetFormat(const VideoFormat& format) override {
        std::vector<VideoFormat> modes;
        if (FAILED(GetStreamCaps(modes))) return E_FAIL;
        const int index = FindFormat(modes, format);
        if (index < 0) return E_INVALIDARG;
        // The mode's own entry is stored, so a rate written as 60/2 or left open is kept as the
        // device lists it.
        const VideoFormat& chosen = modes[static_cast<std::size_t>(index)];
        // Clearing only on a difference keeps a matching negotiated format visible to GetFormat.
        if (filter_->NegotiatedFormat() != chosen) filter_->ForgetNegotiatedFormat();
        filter_->settings().format = chosen;
        return S_OK;
    }

    HRESULT GetPages(CAUUID& pages) override {
        return AllocatePages({PropertyPageId::StreamFormat}, pages);
    }

  private:
    // What the device lists; a bare source element (no device behind it) answers for itself.
    CapsHandle Offered() const {
        // The device's own caps are preferred; the pad is queried only for a bare element.
        if (filter_->device()) return CapsHandle::Adopt(gst_device_get_caps(filter_->device()));
        if (!filter_->element()) return {};
        PadHandle pad = PadHandle::Adopt(gst_element_get_static_pad(filter_->element(), "src"));
        return pad ? CapsHandle::Adopt(gst_pad_query_caps(pad.get(), nullptr)) : CapsHandle();
    }

    ComPtr<GstSourceFilter> filter_;
};

}  // namespace

HRESULT CreateStreamConfig(GstSourceFilter* filter, ComPtr<IAMStreamConfig>& out) {
    out = nullptr;
    if (!filter) return E_POINTER;
    // Only a video filter has a stream configuration; an audio filter answers E_NOINTERFACE.
    if (filter->type() != MediaType::Video) return E_NOINTERFACE;
    out = MakeCom<GstStreamConfig>(ComPtr<GstSourceFilter>::Share(filter));
    return S_OK;
}

}  // namespace capture
