// The window as it opens: its controls, their places and texts, the timers and the lamp pictures.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>

#include "app/Controls.h"

#include "app_form_fixture.h"

namespace apptest {
namespace {

// One row of the expected layout. The parent is given by object name, the geometry is relative to
// that parent, the caption is UTF-8 text, and shown means visible within the form rather than on
// the screen.
struct Control {
    const char* name;
    const char* parent;
    QRect geometry;
    const char* caption;
    bool shown;
    bool enabled;
};

// The casts are tried in turn, so CB1, being a QCheckBox and so a QAbstractButton, gives its text
// at the first cast. List boxes, the panel, images and the status bar match none of the casts and
// give an empty string, which is what the table's "" captions expect.
QString CaptionOf(const QWidget* w) {
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
    if (auto* box = qobject_cast<const QGroupBox*>(w)) return box->title();
    if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->text();
    return QString();
}

const Control kControls[] = {
    {"ListBox1", "Form1", {9, 408, 137, 57}, "", true, true},
    {"Panel1", "Form1", {8, 8, 537, 385}, "", true, true},
    {"Image1", "Panel1", {360, 216, 25, 33}, "", false, true},
    {"Image2", "Panel1", {392, 216, 25, 33}, "", false, true},
    {"Image3", "Panel1", {424, 216, 25, 33}, "", false, true},
    {"Edit1", "Panel1", {424, 296, 25, 24}, "00", false, true},
    {"Edit2", "Panel1", {456, 296, 25, 24}, "00", false, true},
    {"Edit3", "Panel1", {488, 296, 25, 24}, "00", false, true},
    {"ListBox2", "Form1", {9, 464, 137, 57}, "", true, true},
    {"Button3", "Form1", {581, 24, 208, 25}, "Параметры и разрешение камеры", true, true},
    {"Button4", "Form1", {616, 93, 92, 25}, "Свойства видео", true, true},
    {"Button5", "Form1", {568, 53, 92, 25}, "Свойства звука", true, true},
    {"GroupBox1", "Form1", {264, 400, 281, 121}, "Индикаторы", true, true},
    {"I1", "GroupBox1", {19, 28, 24, 28}, "", true, true},
    {"I2", "GroupBox1", {19, 69, 25, 25}, "", true, true},
    {"Label1", "GroupBox1", {50, 32, 61, 16}, "Движение", true, true},
    {"Label2", "GroupBox1", {50, 73, 41, 16}, "Запись", true, true},
    {"CB1", "GroupBox1", {125, 23, 151, 33}, "Запись при движении", true, true},
    {"GroupBox2", "Form1", {152, 400, 105, 121}, "Запись", true, true},
    {"Button1", "GroupBox2", {14, 30, 75, 25}, "Запись", true, true},
    {"Button2", "GroupBox2", {14, 70, 75, 25}, "Стоп", true, false},
    {"StatusBar1", "Form1", {0, 529, 553, 19}, "", true, true},
};

// Disc pixels of exactly the colour, everything else fully transparent.
void ExpectLamp(const QLabel* label, const QColor& colour) {
    SCOPED_TRACE(label->objectName().toStdString());
    // Converting to ARGB32 first makes pixelColor report alpha and RGB in one form, whatever
    // format the picture was stored in.
    const QImage image = Picture(label).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(25, 26));
    int disc = 0;
    int other = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 255 && pixel.rgb() == colour.rgb())
                ++disc;
            else if (pixel.alpha() != 0)
                ++other;
        }
    }
    // 316 of the 25 × 26 = 650 pixels are disc, and the remaining 334 must all have alpha 0.
    EXPECT_EQ(disc, 316);
    EXPECT_EQ(other, 0);
}

TEST_F(FormTest, Controls_NamesPlacesCaptionsAndStates) {
    MakePreviewing();
    for (const Control& c : kControls) {
        SCOPED_TRACE(c.name);
        const auto* w = form->findChild<QWidget*>(QString::fromLatin1(c.name));
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(c.parent));
        EXPECT_EQ(w->geometry(), c.geometry);
        EXPECT_EQ(CaptionOf(w), QString::fromUtf8(c.caption));
        // isVisibleTo(form) judges visibility relative to the form, so the check holds whether or
        // not the form itself is on the screen.
        EXPECT_EQ(w->isVisibleTo(form.get()), c.shown);
        EXPECT_EQ(w->isEnabled(), c.enabled);
    }
    // Nothing else stands in the window, apart from the video's own native child of Panel1.
    int children = 0;
    // findChildren is recursive, so only widgets whose parent is the form, Panel1 or a group box
    // are counted. This leaves out the inner parts of composite widgets, such as a list box's
    // viewport. VideoHost is the one such child without a table row.
    for (const QWidget* w : form->findChildren<QWidget*>()) {
        if (w->parentWidget() != form.get() && w->parentWidget() != form->Panel1 &&
            w->parentWidget() != form->GroupBox1 && w->parentWidget() != form->GroupBox2)
            continue;
        if (w == form->VideoHost) continue;
        ++children;
    }
    EXPECT_EQ(children, static_cast<int>(std::size(kControls)));
    EXPECT_FALSE(form->CB1->isChecked());
    EXPECT_EQ(form->ListBox1->frameShape(), QFrame::NoFrame);
    // Each row of the camera list must be 16 px tall.
    EXPECT_EQ(form->ListBox1->sizeHintForRow(0), 16);
}

TEST_F(FormTest, Window_CaptionSizeFlagsFontAndTimers) {
    MakePreviewing();
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Vistrel 7"));
    // Equal minimum and maximum sizes keep the window from being resized.
    EXPECT_EQ(form->minimumSize(), QSize(553, 548));
    EXPECT_EQ(form->maximumSize(), QSize(553, 548));
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    ASSERT_FALSE(form->font().families().isEmpty());
    EXPECT_EQ(form->font().families().front(), QStringLiteral("Tahoma"));
    EXPECT_EQ(form->font().pixelSize(), 13);

    // Timer1 runs at 100 ms from the moment the form is previewing. Timer2 waits idle; the devices
    // tests show it active during a recording.
    EXPECT_EQ(form->Timer1->interval(), 100);
    EXPECT_TRUE(form->Timer1->isActive());
    EXPECT_EQ(form->Timer2->interval(), 1000);
    EXPECT_FALSE(form->Timer2->isActive());
}

TEST_F(FormTest, TabOrder_AsTheTabIndicesGiveIt) {
    MakePreviewing();
    const QStringList expected = {"ListBox1", "ListBox2", "Button3", "Button4",
                                  "Button5",  "CB1",      "Button1", "Button2"};
    QStringList order;
    // The walk starts at ListBox1 and follows the focus chain once round, until it returns there.
    // Any widget not named in expected, or not taking Tab focus, is skipped. The do-while lets
    // ListBox1 itself be checked first.
    QWidget* w = form->ListBox1;
    do {
        if (expected.contains(w->objectName()) && (w->focusPolicy() & Qt::TabFocus))
            order.append(w->objectName());
        w = w->nextInFocusChain();
    } while (w != form->ListBox1);
    EXPECT_EQ(order, expected);
}

TEST_F(FormTest, LampPictures_DiscsOfTheirColoursOnATransparentGround) {
    MakePreviewing();
    ExpectLamp(form->Image1, QColor(34, 177, 76));
    ExpectLamp(form->Image2, QColor(237, 28, 36));
    ExpectLamp(form->Image3, QColor(195, 195, 195));
    ExpectLamp(form->I1, QColor(195, 195, 195));
    ExpectLamp(form->I2, QColor(195, 195, 195));
    EXPECT_EQ(form->I1->property("MotionLampTag").toInt(), 0);
}

// Not Qt's generic window icon but the program's: the red recording dot at the top right of the
// camera, at every size a task bar asks for.
TEST_F(FormTest, WindowIcon_IsTheProgramsAtTheUsualSizes) {
    MakePreviewing();
    const QIcon icon = form->windowIcon();
    for (int size : {16, 32, 48, 64}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        const QImage image = icon.pixmap(QSize(size, size)).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        // The dot's centre is at (101, 19) of 128.
        const QColor dot = image.pixelColor(size * 101 / 128, size * 19 / 128);
        // The bounds are loose because a pixel of a scaled-down picture may be blended with its
        // neighbours.
        EXPECT_GT(dot.red(), 200);
        EXPECT_LT(dot.green(), 80);
        EXPECT_LT(dot.blue(), 80);
        // The pixel checked is the bottom-left corner, which must be fully transparent.
        EXPECT_EQ(image.pixelColor(0, size - 1).alpha(), 0) << "the corner is not transparent";
    }
}

struct VisualCase {
    const char* name;
    quint32 red_mask, green_mask, blue_mask;
    QColor colour;
    quint32 pixel;
};

TEST(VisualPixel, ScalesEachChannelToItsMask) {
    // Each channel is scaled to the width of its mask and shifted into the mask's place. In
    // Rgb565Grey, 239 scaled to the 5-bit range 31 gives 29 and to the 6-bit range 63 gives 59. In
    // Bgr24, red lands in the low byte, and in Rgb30, 255 fills the 10-bit red field.
    const VisualCase cases[] = {
        {"TrueColour24", 0xff0000, 0x00ff00, 0x0000ff, QColor(0xef, 0xee, 0x01), 0xefee01},
        {"Bgr24", 0x0000ff, 0x00ff00, 0xff0000, QColor(0x12, 0x34, 0x56), 0x563412},
        {"Rgb565White", 0xf800, 0x07e0, 0x001f, QColor(255, 255, 255), 0xffff},
        {"Rgb565Grey", 0xf800, 0x07e0, 0x001f, QColor(0xef, 0xef, 0xef),
         (29u << 11) | (59u << 5) | 29u},
        {"Rgb30", 0x3ff00000, 0x000ffc00, 0x000003ff, QColor(255, 0, 0), 0x3ff00000},
    };
    for (const VisualCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::VisualPixel(c.colour, c.red_mask, c.green_mask, c.blue_mask), c.pixel);
    }
}

}  // namespace
}  // namespace apptest
