// Making elements for the graph's branches: each named after its role, so that a message on the
// bus says where it came from.
#pragma once

#include <gst/gst.h>

#include <QLoggingCategory>

#include <string>
#include <vector>

#include "capture/gst/gst_handle.h"

namespace capture {

Q_DECLARE_LOGGING_CATEGORY(lcGraph)

inline ElementHandle MakeElement(const char* factory, const char* name = nullptr) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element) qCInfo(lcGraph) << "cannot make" << factory;
    return ElementHandle::Adopt(element);
}

inline ElementHandle MakeCapsfilter(CapsHandle caps, const char* name = nullptr) {
    ElementHandle filter = MakeElement("capsfilter", name);
    if (filter && caps) g_object_set(filter.get(), "caps", caps.get(), nullptr);
    return filter;
}

// Raw pictures as the file stores them: Motion JPEG from I420 (left free, the encoder takes
// whatever a sink beside it on the tee negotiated, such as BGRx, and writes RGB JPEG).
inline constexpr int kJpegQuality = 85;
inline std::vector<ElementHandle> JpegEncoding(const std::string& stem) {
    ElementHandle encoder = MakeElement("jpegenc", (stem + "-encoder").c_str());
    if (encoder) g_object_set(encoder.get(), "quality", kJpegQuality, nullptr);
    return {MakeElement("videoconvert", (stem + "-convert").c_str()),
            MakeCapsfilter(CapsHandle::Adopt(gst_caps_new_simple("video/x-raw", "format",
                                                                 G_TYPE_STRING, "I420", nullptr)),
                           (stem + "-format").c_str()),
            std::move(encoder)};
}

}  // namespace capture
