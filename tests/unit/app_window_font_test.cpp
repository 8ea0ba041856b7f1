// Every caption in sight fits its control, measured from the font the control really draws with:
// Tahoma 13 px, for which the layout was made, and the fallbacks where Tahoma is missing.
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QStyle>
#include <QStyleOptionButton>

#include "app/WindowFont.h"
#include "app_form_fixture.h"

namespace apptest {
namespace {

// The controls inside the client area that show a caption.
const char* const kCaptioned[] = {"Label1",  "Label2",    "CB1",      "Button1",
                                  "Button2", "GroupBox1", "GroupBox2"};

// How much room the caption has and how wide it is drawn, each from Qt's own measures.
struct Fit {
    QString text;
    int width = 0;
    int room = 0;
    int height = 0;
    int room_height = 0;
};

Fit Measure(const QWidget* w) {
    const QFontMetrics metrics(w->font());
    Fit fit;
    fit.height = metrics.height();
    if (auto* label = qobject_cast<const QLabel*>(w)) {
        fit.text = label->text();
        fit.room = label->contentsRect().width();
        fit.room_height = label->contentsRect().height();
    } else if (auto* box = qobject_cast<const QCheckBox*>(w)) {
        // On one line beside the box: a wrapped caption is a cut one here.
        fit.text = box->text();
        fit.room = box->width() - box->style()->pixelMetric(QStyle::PM_IndicatorWidth) -
                   box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
        fit.room_height = box->height();
    } else if (auto* button = qobject_cast<const QPushButton*>(w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        const QRect contents =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        fit.text = button->text();
        fit.room = contents.width();
        fit.room_height = contents.height();
    } else if (auto* group = qobject_cast<const QGroupBox*>(w)) {
        // The title sits on the top edge, a few pixels in from either side.
        fit.text = group->title();
        fit.room = group->width() - 2 * group->style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
        fit.room_height = group->contentsRect().top() + metrics.height();
    }
    fit.width = metrics.horizontalAdvance(fit.text);
    return fit;
}

void ExpectCaptionsFit(const TForm1& form) {
    for (const char* name : kCaptioned) {
        const auto* w = form.findChild<QWidget*>(QString::fromLatin1(name));
        ASSERT_NE(w, nullptr) << name;
        const Fit fit = Measure(w);
        EXPECT_FALSE(fit.text.isEmpty()) << name;
        EXPECT_LE(fit.width, fit.room)
            << name << " \"" << fit.text.toStdString() << "\" in "
            << QFontInfo(w->font()).family().toStdString() << " " << w->font().pixelSize() << " px";
        EXPECT_LE(fit.height, fit.room_height) << name;
    }
}

TEST_F(FormTest, Captions_FitInTheWindowsOwnFont_Tahoma13) {
    MakePreviewing();
    // Wine's Tahoma comes with the program's dependencies.
    EXPECT_EQ(QFontInfo(form->Label2->font()).family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(form->font().pixelSize(), 13);
    ExpectCaptionsFit(*form);
}

class FallbackFontTest : public FormTest, public ::testing::WithParamInterface<const char*> {};

// Where Tahoma is missing, the font that stands in for it.
TEST_P(FallbackFontTest, Captions_FitOnceTheFontIsFitted) {
    MakePreviewing();
    const QString family = QString::fromLatin1(GetParam());
    form->setFont(app::WindowFont({family}));
    ASSERT_EQ(QFontInfo(form->Label2->font()).family(), family) << "the font is not installed";
    QList<const QWidget*> controls;
    for (const char* name : kCaptioned)
        controls.append(form->findChild<QWidget*>(QString::fromLatin1(name)));

    app::FitCaptions(*form, controls);

    ExpectCaptionsFit(*form);
    // No smaller than it must be: one pixel more cuts a caption.
    QFont larger = form->font();
    larger.setPixelSize(larger.pixelSize() + 1);
    if (larger.pixelSize() <= 13) {
        form->setFont(larger);
        bool cut = false;
        for (const QWidget* w : controls) cut |= Measure(w).width > Measure(w).room;
        EXPECT_TRUE(cut) << "fitted at " << form->font().pixelSize() - 1 << " px";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FallbackFontTest,
                         ::testing::Values("Liberation Sans", "DejaVu Sans"),
                         [](const auto& param_info) {
                             std::string name = param_info.param;
                             std::erase(name, ' ');
                             return name;
                         });

}  // namespace
}  // namespace apptest
