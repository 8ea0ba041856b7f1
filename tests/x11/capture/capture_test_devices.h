// What the X11 capture tests share: GStreamer brought up with the test devices plugin, the
// application object, a device bound by its name, the event loop run for a while, and a suite
// of tests on real graphs drawing into a video window.
#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gst/gst.h>

#include <gtest/gtest.h>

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

// The main window's preview panel.
inline constexpr int kPanelWidth = 537;
inline constexpr int kPanelHeight = 385;

// A native window the sink draws into, as the panel's video window is: it never paints itself.
class VideoWindow : public QWidget {
  public:
    VideoWindow(int width, int height) {
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_PaintOnScreen);
        setGeometry(0, 0, width, height);
        show();
    }
    QPaintEngine* paintEngine() const override { return nullptr; }
};

// Tests on real graphs with the test devices: GStreamer and the application object made once
// for the suite (another suite in this process may have made them already; what is made here
// goes with the suite), a work folder and a panel-sized video window for each test.
// `class SomeTest : public PlatformSuite<SomeTest>`, so each suite has its own.
template <typename Suite>
class PlatformSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        registry_dir_ = std::make_unique<QTemporaryDir>();
        if (!PluginBuilt()) return;
        UseTestDevicesPlugin(*registry_dir_);
        platform_ = std::make_unique<capture::GstComPlatform>();
        ready_ = StartPlatform(*platform_, app_);
    }
    static void TearDownTestSuite() {
        app_.reset();
        platform_.reset();
        ready_ = false;
    }

    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs an X server";
        if (!ready_) GTEST_SKIP() << "test devices plugin not built";
        ASSERT_TRUE(work_.isValid());
        video_ = std::make_unique<VideoWindow>(kPanelWidth, kPanelHeight);
        Spin(50);
    }
    void TearDown() override { video_.reset(); }

    static inline std::unique_ptr<QTemporaryDir> registry_dir_;
    static inline std::unique_ptr<capture::GstComPlatform> platform_;
    static inline std::unique_ptr<QApplication> app_;
    static inline bool ready_ = false;
    QTemporaryDir work_;
    std::unique_ptr<VideoWindow> video_;
};

}  // namespace x11test
