// The window's controls, where and as they first appear.
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "app/Controls.h"
#include "app/Lamps.h"
#include "app/ProgramIcon.h"
#include "app/Unit1.h"
#include "app/WindowFont.h"

// Builds every control as a child of the window, Panel1 or a group box, so Qt deletes them with
// the window. It also makes the timers without starting them and wires each signal to its slot.
void TForm1::BuildControls() {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(texts::kCaption);
    setWindowIcon(app::ProgramIcon());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The window cannot be resized. Its height of 548 is what the status bar's top of 529 plus its
    // height of 19 adds up to.
    setFixedSize(553, 548);
    // The whole window is filled with the palette's button colour instead of the usual window
    // colour.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);
    setFont(app::WindowFont());

    // Names a control and sets its geometry in its parent's coordinates. Every control below goes
    // through this, so its object name matches its member name.
    auto place = [](QWidget* w, const char* name, int x, int y, int width, int height) {
        w->setObjectName(QString::fromLatin1(name));
        w->setGeometry(x, y, width, height);
    };
    // Makes a 25×33 label holding a lamp picture in the given colour, hidden from the start, so
    // its pixmap can be copied to the lamps that show.
    auto hidden_picture = [&](QWidget* parent, const char* name, int x, int y,
                              const QColor& colour) {
        auto* label = new QLabel(parent);
        place(label, name, x, y, 25, 33);
        label->setPixmap(app::LampPicture(colour));
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        label->hide();
        return label;
    };
    // Makes a hidden 25×24 edit at height 296 that starts with the text "00". At x 424, 456 and
    // 488 the three edits sit 32 pixels apart.
    auto hidden_edit = [&](QWidget* parent, const char* name, int x) {
        auto* edit = new QLineEdit(QStringLiteral("00"), parent);
        place(edit, name, x, 296, 25, 24);
        edit->hide();
        return edit;
    };
    // Buttons are all 25 high. StrongFocus lets them take focus both by Tab and by click.
    auto button = [&](QWidget* parent, const char* name, const QString& text, int x, int y,
                      int width) {
        auto* b = new QPushButton(text, parent);
        place(b, name, x, y, width, 25);
        b->setFocusPolicy(Qt::StrongFocus);
        return b;
    };

    ListBox1 = new app::TListBox(this);
    place(ListBox1, "ListBox1", 9, 408, 137, 57);

    Panel1 = new QFrame(this);
    place(Panel1, "Panel1", 8, 8, 537, 385);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setFocusPolicy(Qt::NoFocus);
    Image1 = hidden_picture(Panel1, "Image1", 360, 216, app::kLampGreen);
    Image2 = hidden_picture(Panel1, "Image2", 392, 216, app::kLampRed);
    Image3 = hidden_picture(Panel1, "Image3", 424, 216, app::kLampGrey);
    Edit1 = hidden_edit(Panel1, "Edit1", 424);
    Edit2 = hidden_edit(Panel1, "Edit2", 456);
    Edit3 = hidden_edit(Panel1, "Edit3", 488);
    // Created after the lamps and edits, so as a later sibling it stacks above them. It is sized
    // to Panel1's 537×385 at the panel's origin.
    VideoHost = new app::TVideoWindow(Panel1);
    place(VideoHost, "VideoHost", 0, 0, Panel1->width(), Panel1->height());
    // The graph runs before the window is first shown: its first picture went to a window not
    // yet on the screen.
    connect(VideoHost, &app::TVideoWindow::Exposed, this, [this] {
        // VideoWindow is empty until a graph with a video window exists. In that case an exposure
        // repaints nothing.
        if (s_.VideoWindow) s_.VideoWindow->RepaintVideo();
    });

    ListBox2 = new app::TListBox(this);
    place(ListBox2, "ListBox2", 9, 464, 137, 57);

    Button3 =
        button(this, "Button3", QStringLiteral("Параметры и разрешение камеры"), 581, 24, 208);
    Button4 = button(this, "Button4", QStringLiteral("Свойства видео"), 616, 93, 92);
    Button5 = button(this, "Button5", QStringLiteral("Свойства звука"), 568, 53, 92);

    GroupBox1 = new QGroupBox(QStringLiteral("Индикаторы"), this);
    place(GroupBox1, "GroupBox1", 264, 400, 281, 121);
    I1 = new QLabel(GroupBox1);
    place(I1, "I1", 19, 28, 24, 28);
    I1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // I1 and I2 start with Image3's grey lamp, so Image3 must be built before them.
    I1->setPixmap(Image3->pixmap());
    I1->setProperty("MotionLampTag", motion::kLampTagStart);
    I2 = new QLabel(GroupBox1);
    place(I2, "I2", 19, 69, 25, 25);
    I2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    I2->setPixmap(Image3->pixmap());
    Label1 = new QLabel(QStringLiteral("Движение"), GroupBox1);
    place(Label1, "Label1", 50, 32, 61, 16);
    Label2 = new QLabel(QStringLiteral("Запись"), GroupBox1);
    place(Label2, "Label2", 50, 73, 41, 16);
    CB1 = new app::TCheckBox(QStringLiteral("Запись при движении"), GroupBox1);
    place(CB1, "CB1", 125, 23, 151, 33);

    GroupBox2 = new QGroupBox(QStringLiteral("Запись"), this);
    place(GroupBox2, "GroupBox2", 152, 400, 105, 121);
    Button1 = button(GroupBox2, "Button1", QStringLiteral("Запись"), 14, 30, 75);
    Button2 = button(GroupBox2, "Button2", QStringLiteral("Стоп"), 14, 70, 75);
    // Stop starts disabled because no recording runs when the window is made.
    Button2->setEnabled(false);

    StatusBar1 = new QStatusBar(this);
    // Spans the full width of 553 and ends at the window's bottom edge.
    place(StatusBar1, "StatusBar1", 0, 529, 553, 19);
    StatusBar1->setSizeGripEnabled(false);

    // The captions in sight; Button3 to Button5 lie beyond the client area.
    app::FitCaptions(*this, {Label1, Label2, CB1, Button1, Button2, GroupBox1, GroupBox2});

    // Tab order as the tab indices give it.
    QWidget::setTabOrder(ListBox1, ListBox2);
    // Each call places the second widget right after the first. The chain runs from ListBox1 to
    // Button2.
    QWidget::setTabOrder(ListBox2, Button3);
    QWidget::setTabOrder(Button3, Button4);
    QWidget::setTabOrder(Button4, Button5);
    QWidget::setTabOrder(Button5, CB1);
    QWidget::setTabOrder(CB1, Button1);
    QWidget::setTabOrder(Button1, Button2);

    // The timers only exist here; nothing in this method starts them. Timer1 begins at
    // motion::kIdleIntervalMs.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(motion::kIdleIntervalMs);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    // Timer2 ticks once a second.
    Timer2->setInterval(1000);
    DiskTimer = new QTimer(this);
    DiskTimer->setObjectName(QStringLiteral("DiskTimer"));
    // DiskTimer ticks every kDiskCheckIntervalMs, 5000 ms, and each tick runs CheckDiskSpace.
    DiskTimer->setInterval(TForm1::kDiskCheckIntervalMs);

    connect(ListBox1, &app::TListBox::DblClick, this, &TForm1::ListBox1DblClick);
    connect(ListBox2, &app::TListBox::DblClick, this, &TForm1::ListBox2DblClick);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
    // toggled fires when the box changes from code as well as by a click, so CB1Click runs for
    // either.
    connect(CB1, &QCheckBox::toggled, this, &TForm1::CB1Click);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    connect(DiskTimer, &QTimer::timeout, this, &TForm1::CheckDiskSpace);
}
