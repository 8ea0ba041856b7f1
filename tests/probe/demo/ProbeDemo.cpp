// A stand-in with the shape the probe must handle: named controls, a timer, a message box
// before the window is first shown and one from a click handler, a handler that runs while
// its button is disabled. The rows of its list come from PROBE_DEMO_ITEMS (";"-separated).
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>

namespace {

// exec() runs a nested event loop until the box is closed. The fixed object name lets the probe
// find the box, but two boxes open at once would share it.
void inform(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("DemoMessage"));
    box.exec();
}

class DemoForm : public QWidget {
    Q_OBJECT

  public:
    // Children sit at fixed geometry inside a fixed 400x300 window, so the probe's hit-testing
    // sees the same layout on every run.
    DemoForm() {
        setObjectName(QStringLiteral("Form1"));
        setWindowTitle(QStringLiteral("Probe demo"));
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        setFixedSize(400, 300);
        setProperty("demoTag", 7);

        list_ = new QListWidget(this);
        list_->setObjectName(QStringLiteral("ListBox1"));
        list_->setGeometry(10, 10, 150, 100);
        // The filter sits on the viewport because a list view receives its mouse events there, not
        // on the list widget itself.
        list_->viewport()->installEventFilter(this);

        record_ = new QPushButton(QStringLiteral("Запись"), this);
        record_->setObjectName(QStringLiteral("Button1"));
        record_->setGeometry(170, 10, 100, 25);
        connect(record_, &QPushButton::clicked, this, &DemoForm::Button1Click);

        stop_ = new QPushButton(QStringLiteral("Stop"), this);
        stop_->setObjectName(QStringLiteral("Button2"));
        stop_->setGeometry(170, 45, 100, 25);
        // Nothing shown here enables this button, so Button2Click can run only through a direct
        // invoke of the slot.
        stop_->setEnabled(false);
        connect(stop_, &QPushButton::clicked, this, &DemoForm::Button2Click);

        auto* group = new QGroupBox(QStringLiteral("Options"), this);
        group->setObjectName(QStringLiteral("GroupBox1"));
        group->setGeometry(10, 120, 260, 80);
        auto* check = new QCheckBox(QStringLiteral("Follow"), group);
        check->setObjectName(QStringLiteral("CB1"));
        check->setGeometry(10, 25, 120, 20);
        auto* legend = new QLabel(QStringLiteral("Legend"), group);
        legend->setObjectName(QStringLiteral("Label1"));
        legend->setGeometry(140, 25, 100, 20);

        // Out of the client area: it can take the focus but cannot be clicked.
        auto* far = new QPushButton(QStringLiteral("Far"), this);
        far->setObjectName(QStringLiteral("Button3"));
        far->setGeometry(420, 10, 80, 25);

        status_ = new QStatusBar(this);
        status_->setObjectName(QStringLiteral("StatusBar1"));
        status_->setGeometry(0, 280, 400, 20);

        timer_ = new QTimer(this);
        timer_->setObjectName(QStringLiteral("Timer1"));
        timer_->setInterval(100);
        timer_->start();

        // Example: "a;b" gives two rows, and "a;;b" gives three with an empty middle row.
        const QString items = qEnvironmentVariable("PROBE_DEMO_ITEMS");
        if (!items.isEmpty()) list_->addItems(items.split(QLatin1Char(';')));
        if (list_->count() > 0) {
            list_->setCurrentRow(0);
        } else {
            // With no rows, a modal box opens during construction, before show(), while the form
            // is not yet visible. After it closes, the timer is stopped and Button1 is disabled.
            inform(this, QStringLiteral("Нет строк."));
            timer_->stop();
            record_->setEnabled(false);
        }
    }

  public Q_SLOTS:
    // The status reads "asking" during the nested loop of the box and "answered" only after the
    // box is closed.
    void Button1Click() {
        status_->showMessage(QStringLiteral("asking"));
        inform(this, QStringLiteral("Вопрос?"));
        status_->showMessage(QStringLiteral("answered"));
    }
    void Button2Click() { status_->showMessage(QStringLiteral("stop ran")); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // By the time the double click arrives, the press of its first click has already set the
        // current row, and the title reports that row.
        if (watched == list_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
            setWindowTitle(QStringLiteral("double click on row %1").arg(list_->currentRow()));
        }
        // The base call returns false, so the double click still reaches the list.
        return QWidget::eventFilter(watched, event);
    }

  private:
    QListWidget* list_ = nullptr;
    QPushButton* record_ = nullptr;
    QPushButton* stop_ = nullptr;
    QStatusBar* status_ = nullptr;
    QTimer* timer_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ProbeDemo"));
    // The form is built, including any first message box, before show() is called.
    DemoForm form;
    form.show();
    return QApplication::exec();
}

#include "ProbeDemo.moc"
