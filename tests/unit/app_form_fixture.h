// The window on the fake platform, with its messages recorded, a fixed clock and a temporary
// folder as the application's directory.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/CaptureState.h"
#include "app/Controls.h"
#include "app/Unit1.h"
#include "fake/fake_platform.h"

// Texts in failure output as text, not as code units.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace apptest {

// Widgets need an application object; one for the whole test program. It goes at the end of the
// run, before static destruction takes Qt's own state (its input devices among it) away.
class ApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!QCoreApplication::instance()) app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[9] = "unit_app";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
inline const ::testing::Environment* const kApplication =
    ::testing::AddGlobalTestEnvironment(std::make_unique<ApplicationEnvironment>().release());

inline void EnsureApplication() {
    // Made by the environment before the first test.
    ASSERT_NE(QCoreApplication::instance(), nullptr);
}

inline fake::Device Named(const wchar_t* name) {
    fake::Device device;
    device.name = name;
    return device;
}

inline int Selected(const app::TListBox* list) {
    const QList<QListWidgetItem*> items = list->selectedItems();
    return items.isEmpty() ? -1 : list->row(items.front());
}

inline std::vector<QString> Rows(const app::TListBox* list) {
    std::vector<QString> rows;
    for (int i = 0; i < list->count(); ++i) rows.push_back(list->item(i)->text());
    return rows;
}

// Names the cases of a table after their `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

inline QImage Picture(const QLabel* label) { return label->pixmap().toImage(); }

// The graph slots that hold something, in the order CaptureState declares them.
inline std::string FilledSlots(const CaptureState& s) {
    std::string filled;
    auto add = [&filled](bool present, const char* name) {
        if (!present) return;
        if (!filled.empty()) filled += ' ';
        filled += name;
    };
    add(static_cast<bool>(s.FilterGraph), "FilterGraph");
    add(static_cast<bool>(s.CaptureBuilder), "CaptureBuilder");
    add(static_cast<bool>(s.VideoFilter), "VideoFilter");
    add(static_cast<bool>(s.AudioFilter), "AudioFilter");
    add(static_cast<bool>(s.AviMux), "AviMux");
    add(static_cast<bool>(s.FileSink), "FileSink");
    add(static_cast<bool>(s.MediaControl), "MediaControl");
    add(static_cast<bool>(s.VideoWindow), "VideoWindow");
    return filled;
}

class FormTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { EnsureApplication(); }

    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        application_dir = folder.path();
        videos_dir = folder.filePath(QStringLiteral("home/Videos"));
    }

    // Two cameras and a microphone, all named.
    void GiveDevices() {
        platform.script().cameras = {Named(L"Cam A"), Named(L"Cam B")};
        platform.script().microphones = {Named(L"Mic 1")};
    }

    // Makes the window, which runs FormCreate.
    TForm1& Make() {
        FormEnvironment env;
        env.application_dir = application_dir;
        env.videos_dir = videos_dir;
        env.now = [this] { return now; };
        env.short_date_format = [] { return QStringLiteral("dd.MM.yyyy"); };
        if (!real_message_boxes)
            env.show_message = [this](const QString& text) {
                messages.push_back(text);
                if (while_message_open) while_message_open(text);
            };
        env.free_bytes = [this](const QString& asked) {
            if (free_bytes_held.valid()) free_bytes_held.wait();
            free_bytes_asked.push_back(asked);
            return free_bytes;
        };
        env.screen_readable = screen_readable;
        form = std::make_unique<TForm1>(platform, state, env);
        return *form;
    }

    // Makes the window with two cameras and a microphone, previewing, and forgets what start-up
    // did.
    TForm1& MakePreviewing() {
        GiveDevices();
        Make();
        Forget();
        return *form;
    }

    void Forget() {
        messages.clear();
        platform.ClearLog();
    }

    QString RecordsPath() const {
        return QDir(application_dir).filePath(QStringLiteral("Records"));
    }
    // The files in Records, in plain text order.
    QStringList RecordFiles() const {
        QStringList files =
            QDir(RecordsPath()).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
        files.sort();
        return files;
    }
    QString Status() const { return form->StatusBar1->currentMessage(); }

    // IsRecording clear, Record enabled, Stop disabled, clock stopped, recording lamp grey,
    // status bar empty, the product caption.
    void ExpectPreviewState() const {
        EXPECT_FALSE(state.IsRecording);
        EXPECT_TRUE(form->Button1->isEnabled());
        EXPECT_FALSE(form->Button2->isEnabled());
        EXPECT_FALSE(form->Timer2->isActive());
        EXPECT_EQ(Picture(form->I2), Picture(form->Image3));
        EXPECT_EQ(Status(), QString());
        EXPECT_EQ(form->windowTitle(), QStringLiteral("Vistrel 7"));
    }

    // Starts a recording and lets the clock tick twice, so the lamp is lit and the caption shows
    // the clock.
    void RecordAndTick() {
        form->Button1Click();
        ASSERT_TRUE(state.IsRecording);
        form->Timer2Timer();
        form->Timer2Timer();
        ASSERT_NE(form->windowTitle(), QStringLiteral("Vistrel 7"));
        ASSERT_EQ(Picture(form->I2), Picture(form->Image1));
    }

    fake::FakePlatform platform;
    CaptureState state;
    QTemporaryDir folder;
    QString application_dir;
    // Where Records goes when the application directory cannot be written; not made beforehand.
    QString videos_dir;
    QDateTime now{QDate(2024, 3, 5), QTime(14, 7, 9)};
    std::vector<QString> messages;
    // Runs while a message box is open, as the user's time before pressing OK.
    std::function<void(const QString& text)> while_message_open;
    // The program's own message boxes, on the offscreen screen, instead of `messages`.
    bool real_message_boxes = false;
    // Free space on the disk of Records; unknown by default, which never refuses a recording.
    std::optional<quint64> free_bytes;
    // Unset: the X server is asked, as the program does.
    std::optional<bool> screen_readable;
    std::vector<QString> free_bytes_asked;
    // While set and not ready, the free-space question waits for it, as statfs on a disk that
    // does not answer.
    std::shared_future<void> free_bytes_held;
    std::unique_ptr<TForm1> form;
};

}  // namespace apptest
