// What the X11 capture tests share: GStreamer brought up with the test devices plugin, the
// application object, a device bound by its name, and the event loop run for a while.
#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gst/gst.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "capture/dshow.h"
#include "capture/platform/gst_platform.h"

namespace x11test {

inline void Spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Beside the test binary.
inline std::filesystem::path PluginFolder() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path() / "devices" / "plugin";
}

inline bool PluginBuilt() {
    return std::filesystem::exists(PluginFolder() / "libgstvistreltest.so");
}

// Points GStreamer at the plugin, with a registry of its own in `folder`; only before GStreamer
// is up, which another suite of this process may have done already.
inline void UseTestDevicesPlugin(const QTemporaryDir& folder) {
    if (gst_is_initialized()) return;
    qputenv("GST_PLUGIN_PATH", QByteArray::fromStdString(PluginFolder().string()));
    qputenv("GST_REGISTRY", QFile::encodeName(folder.filePath("registry.bin")));
}

// Brings up the platform, and the application object where the process has none yet (it then
// goes into `app`). False when the platform does not start.
inline bool StartPlatform(capture::GstComPlatform& platform, std::unique_ptr<QApplication>& app) {
    if (FAILED(platform.CoInitialize())) return false;
    if (!QCoreApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "x11_capture";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
    }
    return true;
}

// The capture filter of the device of this category named `name`; null when none is listed.
inline ComPtr<IBaseFilter> BindDevice(ComPlatform& platform, DeviceCategory category,
                                      const std::wstring& name) {
    ComPtr<ICreateDevEnum> devices;
    ComPtr<IEnumMoniker> monikers;
    ComPtr<IMoniker> moniker;
    if (FAILED(CoCreateInstance(platform, CLSID_SystemDeviceEnum, devices)) ||
        devices->CreateClassEnumerator(category, monikers, 0) != S_OK)
        return nullptr;
    while (monikers->Next(moniker) == S_OK) {
        ComPtr<IPropertyBag> bag;
        VARIANT value;
        if (FAILED(moniker->BindToStorage(bag)) || FAILED(bag->Read(L"FriendlyName", value)))
            continue;
        if (std::get_if<std::wstring>(&value) && std::get<std::wstring>(value) == name) {
            ComPtr<IBaseFilter> filter;
            moniker->BindToObject(filter);
            return filter;
        }
    }
    return nullptr;
}

}  // namespace x11test
