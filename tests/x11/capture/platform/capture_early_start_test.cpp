// The platform's start begun before the window: the first listing of each kind is the one made
// on its thread, under its own kind, and every later listing asks the devices again (a device
// plugged in after the start is found by the window's retries). Test devices stand in for real
// ones; their list is read from the file at each listing.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <gst/gst.h>

#include <string>
#include <variant>
#include <vector>

#include "capture/dshow.h"
#include "capture/platform/gst_platform.h"
#include "x11/capture/capture_test_devices.h"

namespace {

using Names = std::vector<std::wstring>;

Names Listed(ComPlatform& platform, DeviceCategory category) {
    Names names;
    ComPtr<ICreateDevEnum> devices;
    ComPtr<IEnumMoniker> monikers;
    ComPtr<IMoniker> moniker;
    if (FAILED(CoCreateInstance(platform, CLSID_SystemDeviceEnum, devices)) ||
        devices->CreateClassEnumerator(category, monikers, 0) != S_OK)
        return names;
    while (monikers->Next(moniker) == S_OK) {
        ComPtr<IPropertyBag> bag;
        VARIANT value;
        if (FAILED(moniker->BindToStorage(bag)) || FAILED(bag->Read(L"FriendlyName", value)))
            continue;
        if (const auto* name = std::get_if<std::wstring>(&value)) names.push_back(*name);
    }
    return names;
}

bool WriteDevices(const QString& path, const char* text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) >= 0;
}

TEST(EarlyStartTest, FirstListingOfEachKindIsTheEarlyOne_LaterListingsAskTheDevicesAgain) {
    if (!x11test::PluginBuilt() || gst_is_initialized())
        GTEST_SKIP() << "test devices plugin not built, or GStreamer brought up before this "
                        "test (run it in a process of its own, as CTest does)";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    x11test::UseTestDevicesPlugin(folder);
    const QString config = folder.filePath(QStringLiteral("devices.conf"));
    ASSERT_TRUE(WriteDevices(config,
                             "camera name=Cam A\ncamera name=Cam B\n"
                             "microphone name=Mic 1\n"));
    qputenv("VISTREL_TESTDEV_CONFIG", QFile::encodeName(config));

    capture::GstComPlatform platform;
    platform.StartEarly();
    ASSERT_EQ(platform.CoInitialize(), S_OK);
    EXPECT_EQ(Listed(platform, CLSID_VideoInputDeviceCategory), (Names{L"Cam A", L"Cam B"}));
    // Both kinds were listed by then: what the devices say now is not in the first list of
    // microphones, and is in every list after it.
    ASSERT_TRUE(WriteDevices(config, "camera name=Cam C\nmicrophone name=Mic 2\n"));
    EXPECT_EQ(Listed(platform, CLSID_AudioInputDeviceCategory), (Names{L"Mic 1"}));
    EXPECT_EQ(Listed(platform, CLSID_VideoInputDeviceCategory), (Names{L"Cam C"}));
    EXPECT_EQ(Listed(platform, CLSID_AudioInputDeviceCategory), (Names{L"Mic 2"}));
    platform.CoUninitialize();
}

}  // namespace
