// The property frame and its pages, without a display: controls applied as they move and put
// back on Cancel, the stream format applied on OK only, the microphone's level kept for later
// graphs, and which filters have pages at all.
#include <gtest/gtest.h>

#include <ostream>

#include <gst/gst.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "capture/devices/device_pages.h"
#include "capture/devices/element_controls.h"
#include "capture/devices/gst_source_filter.h"
#include "capture/pages/property_frame.h"
#include "capture/pages/property_pages.h"
#include "capture/pages/property_pages_controls.h"

// Readable failures.
inline void PrintTo(const VideoFormat& f, std::ostream* out) {
    *out << f.pixel_format << ' ' << f.width << 'x' << f.height << '@' << f.fps_numerator << '/'
         << f.fps_denominator;
}

namespace capture {
namespace {

// Widgets need a QApplication before any suite of this binary makes a plain QCoreApplication.
// It goes at the end of the run, before static destruction takes Qt's own state away.
class WidgetsEnvironment : public ::testing::Environment {
  public:
    // A QCoreApplication that already exists is kept as it is. The offscreen platform is chosen
    // only when QT_QPA_PLATFORM is unset, so widgets work without a display.
    void SetUp() override {
        gst_init(nullptr, nullptr);
        if (QCoreApplication::instance()) return;
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    // Destroys the QApplication at the end of the run, before static destruction.
    void TearDown() override { app_.reset(); }

  private:
    // QApplication keeps a reference to argc and pointers into argv, so both live in this object
    // alongside app_ and stay valid as long as it does.
    int argc_ = 1;
    // Thirteen chars: the twelve letters of the name plus its terminating NUL.
    char name_[13] = "unit_capture";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
// Registers the environment during static initialization, and gtest takes ownership of it. The
// pointer exists only so the registration runs.
const ::testing::Environment* const kWidgets =
    ::testing::AddGlobalTestEnvironment(std::make_unique<WidgetsEnvironment>().release());

// Looks a child widget up by object name. A missing widget becomes a non-fatal failure that names
// it, and null is returned.
template <class W>
W* Find(QWidget* root, const char* name) {
    W* widget = root ? root->findChild<W*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Shows the frame and runs `act` on it once it is open; `act` must close it.
HRESULT WithFrame(QWidget* owner, const std::wstring& caption, IUnknown* object,
                  std::vector<PropertyPageId> ids, const std::function<void(QDialog*)>& act) {
    // AllocatePages fills the CAUUID that ShowPropertyFrame reads. Its array is freed with
    // CoTaskMemFree once the frame returns.
    CAUUID pages;
    EXPECT_EQ(AllocatePages(ids, pages), S_OK);
    // ShowPropertyFrame blocks in its own modal loop, so act has to run from inside that loop. A
    // zero-interval timer polls until a QDialog is the active modal widget, then stops itself and
    // calls act exactly once. Because guard owns the timer, the timer is deleted when WithFrame
    // returns.
    QObject guard;  // stops the poll when the frame has returned
    auto* poll = new QTimer(&guard);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto* frame = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!frame) return;
        poll->stop();
        act(frame);
    });
    poll->start(0);
    // Returns the frame's own HRESULT to the test.
    const HRESULT hr = ShowPropertyFrame(owner, 0, 0, caption, object, pages);
    CoTaskMemFree(pages.pElems);
    return hr;
}

// Clicks a button found by object name; a missing one only records the failure from Find.
void Press(QDialog* frame, const char* button) {
    if (QPushButton* b = Find<QPushButton>(frame, button)) b->click();
}

// --- a page of controls over a scripted device ---

struct DeviceState {
    // values is what the device currently holds. sets logs every Set call in order, including
    // refused ones. commits counts Commit calls.
    std::map<std::uint32_t, std::int64_t> values;
    std::vector<std::pair<std::uint32_t, std::int64_t>> sets;
    int commits = 0;
};

// These ids also name the widgets, as in "ControlSlider_2" for exposure.
enum : std::uint32_t { kAuto = 1, kExposure = 2, kSerial = 3, kReset = 4, kMode = 5 };

// A camera whose exposure is inactive while its automatic mode is on.
class ScriptedControls : public ControlDevice {
  public:
    // Keeps a reference to the test's state, so the test reads every write the page makes.
    explicit ScriptedControls(DeviceState& state) : state_(state) {}

    // Rebuilt on each call, so exposure's inactive flag follows the current value of kAuto.
    std::vector<ControlDescription> Controls() override {
        using Kind = ControlDescription::Kind;
        ControlDescription automatic{
            .id = kAuto, .name = "Auto", .kind = Kind::Boolean, .maximum = 1, .default_value = 1};
        ControlDescription exposure{.id = kExposure,
                                    .name = "Exposure",
                                    .kind = Kind::Integer,
                                    .minimum = 10,
                                    .maximum = 1000,
                                    .step = 10,
                                    .default_value = 500};
        exposure.inactive = state_.values[kAuto] != 0;
        ControlDescription serial{.id = kSerial,
                                  .name = "Serial",
                                  .kind = Kind::Integer,
                                  .maximum = 99999,
                                  .default_value = 0};
        serial.read_only = true;
        ControlDescription reset{.id = kReset, .name = "Reset", .kind = Kind::Button};
        reset.write_only = true;
        ControlDescription mode{
            .id = kMode, .name = "Mode", .kind = Kind::Menu, .maximum = 2, .default_value = 0};
        // The values 0 and 2 are not contiguous, so the combo's second entry maps to device value
        // 2.
        mode.choices = {{0, "Off"}, {2, "Night"}};
        return {automatic, exposure, serial, reset, mode};
    }
    std::optional<std::int64_t> Get(std::uint32_t id) override {
        auto found = state_.values.find(id);
        if (found == state_.values.end()) return std::nullopt;
        return found->second;
    }
    // Each call is logged before it is judged. Serial is refused and left unchanged, reset is
    // recorded but stores no value, and every other control stores its value.
    bool Set(std::uint32_t id, std::int64_t value) override {
        state_.sets.emplace_back(id, value);
        if (id == kSerial) return false;
        if (id != kReset) state_.values[id] = value;
        return true;
    }
    void Commit() override { ++state_.commits; }

  private:
    DeviceState& state_;
};

class ControlsPageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The device starts with automatic mode on, exposure at 300, serial 4711, and mode 2,
        // which is Night.
        state_.values = {{kAuto, 1}, {kExposure, 300}, {kSerial, 4711}, {kMode, 2}};
        page_ = std::make_unique<ControlsPage>(QStringLiteral("Видео"),
                                               std::make_unique<ScriptedControls>(state_));
    }
    QWidget* W(const char* name) { return Find<QWidget>(page_.get(), name); }

    DeviceState state_;
    std::unique_ptr<ControlsPage> page_;
};

TEST_F(ControlsPageTest, Opening_ShowsDeviceValuesAndDisablesWhatCannotChange) {
    EXPECT_TRUE(Find<QCheckBox>(page_.get(), "ControlCheck_1")->isChecked());
    EXPECT_EQ(Find<QDoubleSpinBox>(page_.get(), "ControlSpin_2")->value(), 300);
    EXPECT_EQ(Find<QSlider>(page_.get(), "ControlSlider_2")->value(), 29);  // (300 - 10) / 10
    EXPECT_EQ(Find<QComboBox>(page_.get(), "ControlCombo_5")->currentText(),
              QStringLiteral("Night"));
    EXPECT_FALSE(W("ControlSlider_2")->isEnabled());  // automatic exposure is on
    EXPECT_FALSE(W("ControlSpin_3")->isEnabled());    // read-only
    EXPECT_TRUE(W("ControlButton_4")->isEnabled());
    // Opening the page only reads the device; it writes nothing.
    EXPECT_TRUE(state_.sets.empty());
}

TEST_F(ControlsPageTest, UserChanges_AppliedAtOnce_AndRevertPutsThemBackLatestFirst) {
    Find<QCheckBox>(page_.get(), "ControlCheck_1")->setChecked(false);
    EXPECT_EQ(state_.values[kAuto], 0);
    ASSERT_TRUE(W("ControlSlider_2")->isEnabled());  // manual now
    // Slider position 79 maps to 10 + 79 × 10 = 800, and the spin box follows.
    Find<QSlider>(page_.get(), "ControlSlider_2")->setValue(79);
    EXPECT_EQ(state_.values[kExposure], 800);
    EXPECT_EQ(Find<QDoubleSpinBox>(page_.get(), "ControlSpin_2")->value(), 800);
    Find<QDoubleSpinBox>(page_.get(), "ControlSpin_2")->setValue(444);
    // (444 − 10) / 10 = 43.4 gives step 43, so the value becomes 10 + 430 = 440.
    EXPECT_EQ(state_.values[kExposure], 440);  // onto the control's step
    Find<QPushButton>(page_.get(), "ControlButton_4")->click();
    // The button writes 1 each time it is pressed.
    EXPECT_EQ(state_.sets.back(), std::make_pair(std::uint32_t{kReset}, std::int64_t{1}));

    state_.sets.clear();
    page_->Revert();
    // Exposure first, while still manual; the button press cannot be undone.
    const std::vector<std::pair<std::uint32_t, std::int64_t>> expected = {{kExposure, 300},
                                                                          {kAuto, 1}};
    EXPECT_EQ(state_.sets, expected);
    // Revert writes the old values back but never commits.
    EXPECT_EQ(state_.commits, 0);
    EXPECT_FALSE(W("ControlSlider_2")->isEnabled());
    EXPECT_EQ(Find<QDoubleSpinBox>(page_.get(), "ControlSpin_2")->value(), 300);
}

TEST_F(ControlsPageTest, Apply_CommitsAndBecomesWhatRevertReturnsTo) {
    // Emits the signal directly, as a user's pick would. Index 0 is "Off", with value 0.
    Find<QComboBox>(page_.get(), "ControlCombo_5")->activated(0);
    EXPECT_EQ(state_.values[kMode], 0);
    // Apply commits, and what the device now holds becomes the new point Revert returns to. Revert
    // then undoes only the later change to auto.
    page_->Apply();
    EXPECT_EQ(state_.commits, 1);
    Find<QCheckBox>(page_.get(), "ControlCheck_1")->setChecked(false);
    state_.sets.clear();
    page_->Revert();
    const std::vector<std::pair<std::uint32_t, std::int64_t>> expected = {{kAuto, 1}};
    EXPECT_EQ(state_.sets, expected);
    EXPECT_EQ(state_.values[kMode], 0);
}

TEST_F(ControlsPageTest, Defaults_SetEveryUserValueToItsDefault_AndCanBeReverted) {
    // Defaults writes the default of every writable, non-button control: auto 1, exposure 500,
    // mode 0.
    Find<QPushButton>(page_.get(), "DefaultsButton")->click();
    EXPECT_EQ(state_.values[kAuto], 1);
    EXPECT_EQ(state_.values[kExposure], 500);
    EXPECT_EQ(state_.values[kMode], 0);
    for (const auto& [id, value] : state_.sets) {
        EXPECT_NE(id, kSerial) << "read-only control written";
        EXPECT_NE(id, kReset) << "button pressed";
    }
    page_->Revert();
    EXPECT_EQ(state_.values[kExposure], 300);
    EXPECT_EQ(state_.values[kMode], 2);
}

// --- properties of source elements ---

TEST(ElementPropertyTest, DescribeElementProperty_OnlyWhatMayChangeWhilePlaying) {
    // The flags a property needs to appear: readable, writable and controllable.
    const auto live = static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_CONTROLLABLE);
    struct Case {
        const char* what;
        GParamSpec* param;
        bool shown;
        ControlDescription::Kind kind;
        std::int64_t minimum, maximum, default_value;
        int decimals;
    };
    using Kind = ControlDescription::Kind;
    // A double is shown as an integer in hundredths: 0.01 becomes 1, 10.0 becomes 1000, 1.25
    // becomes 125, with 2 decimals. The uint maximum of 4,000,000,000 fits the int64 range.
    // Properties that are writable but not live, construct-only, read-only, or strings are not
    // shown.
    const std::vector<Case> cases = {
        {"controllable int", g_param_spec_int("gain", "Gain", "", -10, 10, 2, live), true,
         Kind::Integer, -10, 10, 2, 0},
        {"uint", g_param_spec_uint("level", "Level", "", 0, 4000000000u, 7, live), true,
         Kind::Integer, 0, 4000000000LL, 7, 0},
        {"double in hundredths", g_param_spec_double("gamma", "Gamma", "", 0.01, 10.0, 1.25, live),
         true, Kind::Integer, 1, 1000, 125, 2},
        {"boolean", g_param_spec_boolean("flip", "Flip", "", TRUE, live), true, Kind::Boolean, 0, 1,
         1, 0},
        {"mutable while playing",
         g_param_spec_int("zoom", "Zoom", "", 1, 4, 1,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | GST_PARAM_MUTABLE_PLAYING)),
         true, Kind::Integer, 1, 4, 1, 0},
        {"writable but not marked live",
         g_param_spec_int("buffers", "Buffers", "", 1, 4, 1, G_PARAM_READWRITE), false,
         Kind::Integer, 0, 0, 0, 0},
        {"construct-only",
         g_param_spec_int("id", "Id", "", 1, 4, 1,
                          static_cast<GParamFlags>(live | G_PARAM_CONSTRUCT_ONLY)),
         false, Kind::Integer, 0, 0, 0, 0},
        {"read-only",
         g_param_spec_int("fd", "Fd", "", -1, 4, 1,
                          static_cast<GParamFlags>(G_PARAM_READABLE | GST_PARAM_CONTROLLABLE)),
         false, Kind::Integer, 0, 0, 0, 0},
        {"string", g_param_spec_string("path", "Path", "", "", live), false, Kind::Integer, 0, 0, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes the floating reference, so the unref at the end frees the spec.
        g_param_spec_ref_sink(c.param);
        // The id passed in is copied into the description unchanged.
        const std::optional<ControlDescription> d = DescribeElementProperty(c.param, 7);
        ASSERT_EQ(d.has_value(), c.shown);
        if (d) {
            EXPECT_EQ(d->id, 7u);
            EXPECT_EQ(d->name, g_param_spec_get_nick(c.param));
            EXPECT_EQ(d->kind, c.kind);
            EXPECT_EQ(d->minimum, c.minimum);
            EXPECT_EQ(d->maximum, c.maximum);
            EXPECT_EQ(d->default_value, c.default_value);
            EXPECT_EQ(d->decimals, c.decimals);
        }
        g_param_spec_unref(c.param);
    }
}

// Returns null when the factory is not installed, so tests can skip. Otherwise the element is
// wrapped with an empty DeviceHandle and fresh settings.
ComPtr<GstSourceFilter> Filter(const char* factory, MediaType type) {
    ElementHandle element = ElementHandle::Adopt(gst_element_factory_make(factory, nullptr));
    if (!element) return nullptr;
    return MakeCom<GstSourceFilter>(std::move(element), DeviceHandle(), type,
                                    std::make_shared<DeviceSettings>());
}

// ISpecifyPropertyPages is answered only by filters that have pages, while IUnknown always is.
// Filters with no pages must answer E_NOINTERFACE.
TEST(FilterPagesTest, FiltersWithoutAnythingToShow_AnswerNoPageInterface) {
    struct Case {
        const char* factory;
        MediaType type;
        std::vector<PropertyPageId> pages;
    };
    const std::vector<Case> cases = {
        // Colours of a test picture may change while it plays; nothing else of it.
        {"videotestsrc", MediaType::Video, {PropertyPageId::SourceProperties}},
        {"fakesrc", MediaType::Video, {}},
        {"volume", MediaType::Audio, {PropertyPageId::MicrophoneLevel}},
        {"fakesrc", MediaType::Audio, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factory);
        ComPtr<GstSourceFilter> filter = Filter(c.factory, c.type);
        // GTEST_SKIP leaves the whole test, including any cases after this one.
        if (!filter) GTEST_SKIP() << c.factory << " is not installed";
        ComPtr<ISpecifyPropertyPages> specify;
        const HRESULT hr = QueryInterface(filter, specify);
        ComPtr<IUnknown> unknown;
        EXPECT_EQ(QueryInterface(filter, unknown), S_OK);
        if (c.pages.empty()) {
            EXPECT_EQ(hr, E_NOINTERFACE);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        CAUUID pages;
        // GetPages allocates the array, and the test frees it with CoTaskMemFree.
        EXPECT_EQ(specify->GetPages(pages), S_OK);
        EXPECT_EQ(std::vector<PropertyPageId>(pages.pElems, pages.pElems + pages.cElems), c.pages);
        CoTaskMemFree(pages.pElems);
    }
}

// Names are sorted because the order of the controls is not part of what is checked.
TEST(FilterPagesTest, SourceProperties_ListsOnlyTheElementsOwnLiveProperties) {
    ComPtr<GstSourceFilter> filter = Filter("videotestsrc", MediaType::Video);
    if (!filter) GTEST_SKIP() << "videotestsrc is not installed";
    std::unique_ptr<ControlDevice> device = OpenElementControls(filter);
    ASSERT_NE(device, nullptr);
    std::vector<std::string> names;
    for (const ControlDescription& d : device->Controls()) names.push_back(d.name);
    std::sort(names.begin(), names.end());
    // Its nicks; not "pattern", nor "is-live" or "name" that every source has.
    const std::vector<std::string> expected = {"Background Color", "Foreground Color"};
    EXPECT_EQ(names, expected);
    // Whichever colour comes first, setting it must read back the same 32-bit value.
    const std::uint32_t id = device->Controls().front().id;
    ASSERT_TRUE(device->Set(id, 0xff112233));
    EXPECT_EQ(device->Get(id), std::int64_t{0xff112233});
}

// --- the frame ---

class FakeStreamConfig : public IAMStreamConfig {
  public:
    // formats is what GetStreamCaps offers, in_use is what GetFormat reports, and set records
    // every SetFormat call.
    std::vector<VideoFormat> formats;
    VideoFormat in_use;
    std::vector<VideoFormat> set;

    HRESULT GetStreamCaps(std::vector<VideoFormat>& out) override {
        out = formats;
        return S_OK;
    }
    HRESULT GetFormat(VideoFormat& out) override {
        out = in_use;
        return S_OK;
    }
    HRESULT SetFormat(const VideoFormat& format) override {
        set.push_back(format);
        return S_OK;
    }
};

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A non-zero position makes the check that the frame opens at the owner's top-left corner
        // meaningful.
        owner_.setGeometry(120, 80, 400, 300);
        config_ = MakeCom<FakeStreamConfig>();
        config_->formats = {
            {"YUY2", 640, 480, 30, 1}, {"I420", 640, 480, 30, 1}, {"I420", 320, 240, 30, 1}};
        // The mode in use is row 1 of the list.
        config_->in_use = {"I420", 640, 480, 30, 1};
    }

    QWidget owner_;
    ComPtr<FakeStreamConfig> config_;
};

TEST_F(FrameTest, StreamFormat_ListsModesWithTheOneInUse_OwnedAndPlacedByTheWindow) {
    bool seen = false;
    const HRESULT hr = WithFrame(
        &owner_, L"Test Camera", config_.Get(), {PropertyPageId::StreamFormat},
        [&](QDialog* frame) {
            seen = true;
            EXPECT_EQ(frame->windowTitle(), QStringLiteral("Test Camera"));
            EXPECT_EQ(frame->parentWidget(), &owner_);
            EXPECT_EQ(frame->pos(), owner_.mapToGlobal(QPoint(0, 0)));
            QTabWidget* tabs = Find<QTabWidget>(frame, "PropertyTabs");
            ASSERT_EQ(tabs->count(), 1);
            EXPECT_EQ(tabs->tabText(0), QStringLiteral("Формат"));
            QListWidget* list = Find<QListWidget>(frame, "FormatList");
            ASSERT_EQ(list->count(), 3);
            // Each row shows the pixel format, the size and the rate. The row in use carries an
            // extra suffix.
            EXPECT_EQ(list->item(0)->text(), QStringLiteral("YUY2  640 × 480  30 кадр/с"));
            EXPECT_EQ(list->item(1)->text(),
                      QStringLiteral("I420  640 × 480  30 кадр/с  (текущий)"));
            // The mode in use is selected when the frame opens.
            EXPECT_EQ(list->currentRow(), 1);
            Press(frame, "CancelButton");
        });
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(seen);
}

TEST_F(FrameTest, StreamFormat_OnlyOkSetsTheChosenMode) {
    struct Case {
        const char* what;
        int row;
        std::function<void(QDialog*)> close;
        std::vector<VideoFormat> set;
    };
    const VideoFormat small{"I420", 320, 240, 30, 1};
    // Picking row 2 and pressing OK sets that mode once. Apply also sets it, and a later Cancel
    // does not undo it. Cancel alone or the close button sets nothing, and OK on the mode in use
    // sets nothing either.
    const std::vector<Case> cases = {
        {"OK", 2, [](QDialog* f) { Press(f, "OkButton"); }, {small}},
        {"Apply then Cancel",
         2,
         [](QDialog* f) {
             Press(f, "ApplyButton");
             Press(f, "CancelButton");
         },
         {small}},
        {"Cancel", 2, [](QDialog* f) { Press(f, "CancelButton"); }, {}},
        {"the close button", 2, [](QDialog* f) { f->close(); }, {}},
        {"OK on the mode in use", 1, [](QDialog* f) { Press(f, "OkButton"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config_->set.clear();
        WithFrame(&owner_, L"Test Camera", config_.Get(), {PropertyPageId::StreamFormat},
                  [&](QDialog* frame) {
                      // The row is chosen before the frame is closed in the case's own way.
                      if (QListWidget* list = Find<QListWidget>(frame, "FormatList"))
                          list->setCurrentRow(c.row);
                      c.close(frame);
                  });
        EXPECT_EQ(config_->set, c.set);
    }
}

// With no ids, or only a page a stream config cannot show, the frame still opens with its caption.
// Its tabs are hidden, and OK still closes it.
TEST_F(FrameTest, PagesTheObjectCannotShow_LeaveAFrameWithoutPages) {
    for (const std::vector<PropertyPageId>& ids :
         {std::vector<PropertyPageId>{},
          std::vector<PropertyPageId>{PropertyPageId::CameraControls}}) {
        bool seen = false;
        const HRESULT hr =
            WithFrame(&owner_, L"VideoCaptureFilter", config_.Get(), ids, [&](QDialog* frame) {
                seen = true;
                EXPECT_EQ(frame->windowTitle(), QStringLiteral("VideoCaptureFilter"));
                EXPECT_FALSE(Find<QTabWidget>(frame, "PropertyTabs")->isVisibleTo(frame));
                EXPECT_NE(frame->findChild<QPushButton*>(QStringLiteral("OkButton")), nullptr);
                Press(frame, "OkButton");
            });
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(seen);
    }
}

TEST(MicrophoneFrameTest, LevelAppliedLive_KeptForLaterGraphsOnlyOnOk) {
    ComPtr<GstSourceFilter> microphone = Filter("volume", MediaType::Audio);
    if (!microphone) GTEST_SKIP() << "the volume element is not installed";
    // The element is read directly, so the checks see the property values actually in effect.
    GstElement* element = microphone->element();
    const auto level = [element] {
        double volume = 0;
        gboolean mute = FALSE;
        g_object_get(element, "volume", &volume, "mute", &mute, nullptr);
        return std::make_pair(volume, mute != FALSE);
    };
    // 50 on the spin box becomes a volume of 0.5, and the checkbox sets mute.
    const auto change = [&](QDialog* frame) {
        Find<QDoubleSpinBox>(frame, "ControlSpin_1")->setValue(50);
        Find<QCheckBox>(frame, "ControlCheck_2")->setChecked(true);
        EXPECT_EQ(level(), std::make_pair(0.5, true));  // while the frame is open
    };

    WithFrame(nullptr, L"AudioCaptureFilter", microphone.Get(), {PropertyPageId::MicrophoneLevel},
              [&](QDialog* frame) {
                  change(frame);
                  Press(frame, "CancelButton");
              });
    // Cancel restores the element's values from before the frame opened and stores nothing in the
    // settings.
    EXPECT_EQ(level(), std::make_pair(1.0, false));
    EXPECT_FALSE(microphone->settings().volume.has_value());
    EXPECT_FALSE(microphone->settings().mute.has_value());

    WithFrame(nullptr, L"AudioCaptureFilter", microphone.Get(), {PropertyPageId::MicrophoneLevel},
              [&](QDialog* frame) {
                  change(frame);
                  Press(frame, "OkButton");
              });
    // OK keeps the live values and stores them in the filter's settings for graphs built later.
    EXPECT_EQ(level(), std::make_pair(0.5, true));
    EXPECT_EQ(microphone->settings().volume, 0.5);
    EXPECT_EQ(microphone->settings().mute, true);
}

}  // namespace
}  // namespace capture
