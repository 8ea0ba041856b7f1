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

namespace app {

namespace {

constexpr int kPixelSize = 13;
constexpr int kSmallestPixelSize = 9;

// Debian's fonts-wine keeps its fonts out of fontconfig's way, so only we see them.
void LoadWineTahoma() {
    static bool tried = false;
    if (tried) return;
    tried = true;
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) return;
    for (const char* name : {"tahoma.ttf", "tahomabd.ttf"}) {
        const QString path = QStringLiteral("/usr/share/wine/fonts/") + QLatin1String(name);
        if (QFileInfo::exists(path)) QFontDatabase::addApplicationFont(path);
    }
}

int Overflow(const QFontMetrics& metrics, const QString& text, int room) {
    return std::max(0, metrics.horizontalAdvance(text) - room);
}

}  // namespace

QFont WindowFont(const QStringList& families) {
    LoadWineTahoma();
    QFont font;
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
        const int room = box->width() -
                         style->pixelMetric(QStyle::PM_IndicatorWidth, &option, box) -
                         style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, box);
        return Overflow(metrics, box->text(), room);
    }
    if (auto* button = qobject_cast<const QPushButton*>(&control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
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
    return 0;
}

void FitCaptions(QWidget& window, const QList<const QWidget*>& controls) {
    auto overflows = [&] {
        for (const QWidget* control : controls)
            if (CaptionOverflow(*control) > 0) return true;
        return false;
    };
    while (overflows()) {
        QFont font = window.font();
        if (font.pixelSize() <= kSmallestPixelSize) return;
        font.setPixelSize(font.pixelSize() - 1);
        window.setFont(font);
    }
}

}  // namespace app
