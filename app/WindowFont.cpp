/*
 * Builds the window's font and shrinks it until control captions fit. StartWindowFontLookUp can
 * start a fontconfig query for Tahoma on its own thread early, kept in a function-local shared
 * future. The first WindowFont call takes that answer, or asks on the calling thread when no query
 * was started, and adds Wine's Tahoma files to Qt's font database only when fontconfig lists no
 * Tahoma. For the early query to be of use, StartWindowFontLookUp has to run before the first
 * WindowFont. CaptionOverflow measures the caption of each supported control type against the room
 * its style leaves, and FitCaptions lowers the window's pixel size until nothing overflows.
 */
#include "app/WindowFont.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>

#include <fontconfig/fontconfig.h>

#include <future>
#include <memory>

namespace app {

namespace {

// The pixel size WindowFont sets, and the size FitCaptions starts shrinking from.
constexpr int kPixelSize = 13;
// The floor for FitCaptions: at 9 px it stops even if some caption still overflows.
constexpr int kSmallestPixelSize = 9;

// Asked of fontconfig itself: Qt's own list of families would be read once to look and again
// after a font is added, and fontconfig's start is most of the window font's cost.
bool SystemHasTahoma() {
    // A failed fontconfig start counts as "no Tahoma", so Wine's copy is tried.
    if (!FcInit()) return false;
    const std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(
        FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, "Tahoma", nullptr), &FcPatternDestroy);
    const std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> family(
        FcObjectSetBuild(FC_FAMILY, nullptr), &FcObjectSetDestroy);
    // Both builds are checked together; a unique_ptr holding null never calls its deleter.
    if (!pattern || !family) return false;
    const std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(
        FcFontList(nullptr, pattern.get(), family.get()), &FcFontSetDestroy);
    // With a null config the current default config is searched, and an empty set means no
    // installed family matched "Tahoma".
    return fonts && fonts->nfont > 0;
}

// A function-local static exists as soon as either caller first touches it. An invalid future
// means no early query was started.
std::shared_future<bool>& EarlyTahomaLookUp() {
    static std::shared_future<bool> look_up;
    return look_up;
}

// Debian's fonts-wine keeps its fonts out of fontconfig's way, so only we see them.
void LoadWineTahoma() {
    // Only the first WindowFont call looks and loads; later calls use whatever fonts were added
    // then.
    static bool tried = false;
    if (tried) return;
    tried = true;
    const std::shared_future<bool>& early = EarlyTahomaLookUp();
    // get() blocks until the background query is done. A shared_future can be read again, so
    // repeated reads are fine.
    if (early.valid() ? early.get() : SystemHasTahoma()) return;
    // The regular and bold faces; either file may be missing, and only the files present are
    // added.
    for (const char* name : {"tahoma.ttf", "tahomabd.ttf"}) {
        const QString path = QStringLiteral("/usr/share/wine/fonts/") + QLatin1String(name);
        if (QFileInfo::exists(path)) QFontDatabase::addApplicationFont(path);
    }
}

// Negative differences clamp to 0. Text 120 px wide in 100 px of room gives 20; text 80 px wide
// gives 0.
int Overflow(const QFontMetrics& metrics, const QString& text, int room) {
    return std::max(0, metrics.horizontalAdvance(text) - room);
}

}  // namespace

void StartWindowFontLookUp() {
    std::shared_future<bool>& look_up = EarlyTahomaLookUp();
    // Only the first call starts a query. The result is shared so the static can hold it and be
    // read by get() more than once.
    if (!look_up.valid()) look_up = std::async(std::launch::async, &SystemHasTahoma).share();
}

QFont WindowFont(const QStringList& families) {
    LoadWineTahoma();
    QFont font;
    // Qt takes the first family in the list that it can find, so Tahoma is used whenever the
    // system or Wine's files supply it.
    font.setFamilies(families);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(kPixelSize);
    return font;
}

int CaptionOverflow(const QWidget& control) {
    const QFontMetrics metrics(control.font());
    QStyle* style = control.style();
    if (auto* label = qobject_cast<const QLabel*>(&control))
        return Overflow(metrics, label->text(), label->width());
    if (auto* box = qobject_cast<const QCheckBox*>(&control)) {
        QStyleOptionButton option;
        option.initFrom(box);
        // The room is the box width minus the indicator and the gap after it. A 150 px box with a
        // 13 px indicator and a 4 px gap leaves 133 px.
        const int room = box->width() -
                         style->pixelMetric(QStyle::PM_IndicatorWidth, &option, box) -
                         style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, box);
        return Overflow(metrics, box->text(), room);
    }
    if (auto* button = qobject_cast<const QPushButton*>(&control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        // The style's content rectangle excludes the button's bevel and margins.
        const QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        return Overflow(metrics, button->text(), room.width());
    }
    if (auto* group = qobject_cast<const QGroupBox*>(&control)) {
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        const QRect frame =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, group);
        const QRect label =
            style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
        // The title starts inside the frame and must end inside it too.
        return std::max(0,
                        label.left() + metrics.horizontalAdvance(group->title()) - frame.right());
    }
    // Any other widget type counts as fitting.
    return 0;
}

void FitCaptions(QWidget& window, const QList<const QWidget*>& controls) {
    auto overflows = [&] {
        for (const QWidget* control : controls)
            if (CaptionOverflow(*control) > 0) return true;
        return false;
    };
    // Each pass measures every control again with the new font, because controls that have no font
    // of their own inherit the window's font. A font set in points has pixelSize() of -1, which is
    // at or below the floor, so the loop returns at once.
    while (overflows()) {
        QFont font = window.font();
        if (font.pixelSize() <= kSmallestPixelSize) return;
        font.setPixelSize(font.pixelSize() - 1);
        window.setFont(font);
    }
}

}  // namespace app
