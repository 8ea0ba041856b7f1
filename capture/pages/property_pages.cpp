/*
 * Builds the property page for a page id, choosing the page class by id and giving it the
 * interface or control source it needs. Each case returns nullptr when the object lacks what that
 * page needs, and the frame then leaves that tab out.
 */
#include "capture/pages/property_pages.h"

#include "capture/devices/device_pages.h"
#include "capture/devices/element_controls.h"
#include "capture/devices/gst_source_filter.h"
#include "capture/pages/property_pages_controls.h"
#include "capture/pages/property_pages_format.h"

namespace capture {

// Keeps the title for Title(); with a parent set, Qt's parent owns the widget.
PropertyPage::PropertyPage(QString title, QWidget* parent)
    : QWidget(parent), title_(std::move(title)) {}

PropertyPage* CreatePropertyPage(PropertyPageId id, IUnknown* object, QWidget* parent) {
    if (!object) return nullptr;
    switch (id) {
        case PropertyPageId::StreamFormat: {
            ComPtr<IAMStreamConfig> config;
            // Without IAMStreamConfig on the object there is no format page.
            if (FAILED(QueryInterface(object, config))) return nullptr;
            return new StreamFormatPage(std::move(config), parent);
        }
        case PropertyPageId::CameraControls: {
            ComPtr<GstSourceFilter> filter = SourceFilterOf(object);
            // Camera controls are asked for only when a source filter was found; otherwise there
            // is no page.
            std::unique_ptr<ControlDevice> device = filter ? CameraControls(*filter) : nullptr;
            if (!device) return nullptr;
            return new ControlsPage(QStringLiteral("Видео"), std::move(device), parent);
        }
        case PropertyPageId::SourceProperties: {
            std::unique_ptr<ControlDevice> device = OpenElementControls(SourceFilterOf(object));
            if (!device) return nullptr;
            return new ControlsPage(QStringLiteral("Видео"), std::move(device), parent);
        }
        case PropertyPageId::MicrophoneLevel: {
            std::unique_ptr<ControlDevice> device = OpenMicrophoneControls(SourceFilterOf(object));
            if (!device) return nullptr;
            return new ControlsPage(QStringLiteral("Звук"), std::move(device), parent);
        }
    }
    // An id outside the listed cases yields no page.
    return nullptr;
}

}  // namespace capture
