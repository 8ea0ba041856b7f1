// Program entry: no arguments, no configuration.
#include <malloc.h>

#include <QApplication>

#include "app/CaptureState.h"
#include "app/FrameCentring.h"
#include "app/ProgramIcon.h"
#include "app/SignalWatcher.h"
#include "app/Unit1.h"
#include "app/WindowFont.h"
#include "capture/platform/gst_platform.h"

int main() {
    // Every graph rebuilt at Record and Stop has new streaming threads, and glibc gives threads
    // arenas of their own (up to eight per core) that keep the frames freed in them: the
    // process grew by megabytes with each recording. One arena reuses what the last graph
    // freed; the streaming threads allocate little else, so they hardly wait for its lock.
    mallopt(M_ARENA_MAX, 1);
    // Embedding the video in a child window needs X11 (XWayland on Wayland desktops).
    qputenv("QT_QPA_PLATFORM", "xcb");
    capture::GstComPlatform platform;
    // GStreamer's registry, the device listing and the first graph's plugins are read while Qt
    // starts and the window is made.
    platform.StartEarly();
    app::StartWindowFontLookUp();
    int argc = 1;
    char name[] = "vistrel";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    platform.CoInitialize();
    QApplication::setApplicationName(texts::kTitle);
    // Message boxes carry it too.
    QApplication::setWindowIcon(app::ProgramIcon());
    // The installed desktop entry, so desktops match the window to its name and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vistrel.Vistrel"));

    CaptureState state;
    int result = 0;
    {
        // Logout, shutdown or Ctrl+C end the program as closing the window does; a signal that
        // comes while the window is still being made (a start-up message open) ends it before
        // it is shown.
        TForm1* window = nullptr;
        bool signalled = false;
        app::SignalWatcher signals([&](int) {
            signalled = true;
            if (window) {
                window->RequestClose();
                return;
            }
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* making = qobject_cast<TForm1*>(widget)) making->RequestClose();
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
