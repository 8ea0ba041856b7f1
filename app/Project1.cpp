// Program entry: no arguments, no configuration.
#include <QApplication>

#include "app/CaptureState.h"
#include "app/FrameCentring.h"
#include "app/SignalWatcher.h"
#include "app/Unit1.h"
#include "capture/gst_platform.h"

int main() {
    // Embedding the video in a child window needs X11 (XWayland on Wayland desktops).
    qputenv("QT_QPA_PLATFORM", "xcb");
    capture::GstComPlatform platform;
    int argc = 1;
    char name[] = "vistrel";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    platform.CoInitialize();
    QApplication::setApplicationName(texts::kTitle);
    // The installed desktop entry, so desktops match the window to its name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vistrel.Vistrel"));

    CaptureState state;
    int result = 0;
    {
        // Logout, shutdown or Ctrl+C end the program as closing the window does; a signal that
        // comes while the window is still being made ends it before it is shown.
        TForm1* window = nullptr;
        bool signalled = false;
        app::SignalWatcher signals([&](int) {
            signalled = true;
            if (window) window->RequestClose();
        });
        TForm1 form(platform, state, DefaultFormEnvironment());
        window = &form;
        if (!signalled) {
            (new app::FrameCentring(form))->Centre();
            form.show();
            result = application.exec();
        }
        window = nullptr;
    }
    ShutDownAfterWindow(state, platform);
    return result;
}
