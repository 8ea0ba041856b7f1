// Making elements for the graph's branches: each named after its role, so that a message on the
// bus says where it came from.
#pragma once

#include <gst/gst.h>

#include <QLoggingCategory>

#include "capture/gst_handle.h"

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

}  // namespace capture
