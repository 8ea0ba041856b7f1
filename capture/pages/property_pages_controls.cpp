/*
 * Turns each control a ControlDevice reports into a row of widgets, writes every user change
 * straight to the device, then redraws all rows from the device. Values stay the device's
 * integers: sliders count steps from the minimum, and spin boxes show the integer divided by
 * 10^decimals. TakeBaseline records readable values at construction and after each Apply, and
 * changed_ lists what the user touched since then, so Revert can put those back. Widget updates
 * made by the page itself are signal-blocked, so only the user's actions reach SetFromUser.
 */
#include "capture/pages/property_pages_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace capture {

namespace {

// Sliders of more positions than this are of no use; the spin box alone remains.
constexpr std::int64_t kMaxSliderPositions = 100000;

// Divisor between device value and shown value: with decimals 1, a value of 125 shows as 12.5.
double Scale(const ControlDescription& c) { return std::pow(10.0, c.decimals); }

// Slider positions past the first: 0 when the range or step allows no slider, and -1 when there
// would be more than kMaxSliderPositions. For minimum 0, maximum 255 and step 5 it is 51, giving
// positions 0 to 51.
std::int64_t Positions(const ControlDescription& c) {
    if (c.step <= 0 || c.maximum <= c.minimum) return 0;
    // Computed in floating point: the span of a 64-bit range may not fit the type.
    const double span = (static_cast<double>(c.maximum) - static_cast<double>(c.minimum)) /
                        static_cast<double>(c.step);
    return span > static_cast<double>(kMaxSliderPositions) ? -1 : static_cast<std::int64_t>(span);
}

// The nearest value the control accepts.
std::int64_t Snap(const ControlDescription& c, double raw) {
    raw = std::clamp(raw, static_cast<double>(c.minimum), static_cast<double>(c.maximum));
    // Example: minimum 0, maximum 255, step 5. A raw 13 stays 13 after the clamp, rounds to 3
    // steps and gives 15.
    const double steps = std::round((raw - static_cast<double>(c.minimum)) / c.step);
    const double snapped = static_cast<double>(c.minimum) + steps * c.step;
    // Converting a double at or past 2^63 to int64 is undefined, so such a result is answered with
    // the maximum before any cast.
    if (snapped >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return c.maximum;
    return std::clamp(static_cast<std::int64_t>(snapped), c.minimum, c.maximum);
}

}  // namespace

ControlsPage::ControlsPage(QString title, std::unique_ptr<ControlDevice> device, QWidget* parent)
    : PropertyPage(std::move(title), parent), device_(std::move(device)) {
    // Rows must exist before the baseline, which walks them; Refresh then fills each widget from
    // the device.
    BuildRows();
    TakeBaseline();
    Refresh();
}

ControlsPage::~ControlsPage() = default;

void ControlsPage::BuildRows() {
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* grid = new QGridLayout(body);
    // Column 1 takes the spare width. Column 0 holds the labels and column 2 the spin box beside a
    // slider.
    grid->setColumnStretch(1, 1);

    std::vector<ControlDescription> controls = device_->Controls();
    // Handlers capture the row's index, not a pointer, and look the row up in rows_ when they
    // fire.
    rows_.reserve(controls.size());
    for (ControlDescription& control : controls) {
        const std::size_t index = rows_.size();
        const int line = static_cast<int>(index);
        Row row;
        row.control = std::move(control);
        const ControlDescription& c = row.control;
        const QString name = QString::fromUtf8(c.name.c_str());
        const QString tag = QString::number(c.id);

        if (c.kind == ControlDescription::Kind::Button) {
            auto* button = new QPushButton(name, body);
            button->setObjectName(QStringLiteral("ControlButton_") + tag);
            // A button sends 1 on each click. It has no label or shown value, and Restorable() is
            // false for it, so Cancel and Default leave it alone.
            connect(button, &QPushButton::clicked, this, [this, index] { SetFromUser(index, 1); });
            grid->addWidget(button, line, 1, 1, 2, Qt::AlignLeft);
            row.button = button;
            rows_.push_back(std::move(row));
            continue;
        }
        row.label = new QLabel(name, body);
        grid->addWidget(row.label, line, 0);
        switch (c.kind) {
            case ControlDescription::Kind::Integer: {
                const std::int64_t positions = Positions(c);
                // Only a positive count gets a slider; the spin box is made in every case.
                if (positions > 0) {
                    row.slider = new QSlider(Qt::Horizontal, body);
                    row.slider->setObjectName(QStringLiteral("ControlSlider_") + tag);
                    row.slider->setRange(0, static_cast<int>(positions));
                    // Page step is a tenth of the positions, at least one.
                    row.slider->setPageStep(std::max<int>(1, static_cast<int>(positions / 10)));
                    connect(row.slider, &QSlider::valueChanged, this, [this, index](int position) {
                        const ControlDescription& d = rows_[index].control;
                        // The position maps back to minimum plus that many steps, snapped:
                        // position 3 with minimum 0 and step 5 sends 15.
                        SetFromUser(index, Snap(d, static_cast<double>(d.minimum) +
                                                       static_cast<double>(position) * d.step));
                    });
                    grid->addWidget(row.slider, line, 1);
                }
                row.spin = new QDoubleSpinBox(body);
                row.spin->setObjectName(QStringLiteral("ControlSpin_") + tag);
                const double scale = Scale(c);
                row.spin->setDecimals(c.decimals);
                // Range and step are the device's, divided by the scale, so one arrow press moves
                // one device step.
                row.spin->setRange(static_cast<double>(c.minimum) / scale,
                                   static_cast<double>(c.maximum) / scale);
                row.spin->setSingleStep(static_cast<double>(c.step) / scale);
                if (!c.unit.empty())
                    row.spin->setSuffix(QStringLiteral(" ") + QString::fromUtf8(c.unit.c_str()));
                // Typing applies on Enter or leaving the box, not at every key.
                row.spin->setKeyboardTracking(false);
                connect(row.spin, &QDoubleSpinBox::valueChanged, this, [this, index](double value) {
                    const ControlDescription& d = rows_[index].control;
                    // The shown number is scaled back and snapped: 12.5 with decimals 1, minimum 0
                    // and step 1 sends 125.
                    SetFromUser(index, Snap(d, value * Scale(d)));
                });
                // Beside a slider the spin box takes column 2; alone, it spans both value columns.
                if (row.slider)
                    grid->addWidget(row.spin, line, 2);
                else
                    grid->addWidget(row.spin, line, 1, 1, 2);
                break;
            }
            case ControlDescription::Kind::Boolean:
                row.check = new QCheckBox(body);
                row.check->setObjectName(QStringLiteral("ControlCheck_") + tag);
                connect(row.check, &QCheckBox::toggled, this,
                        [this, index](bool on) { SetFromUser(index, on ? 1 : 0); });
                // Only the box itself takes clicks; stretched, it would look clickable where
                // it is not.
                grid->addWidget(row.check, line, 1, 1, 2, Qt::AlignLeft);
                break;
            case ControlDescription::Kind::Menu:
                row.combo = new QComboBox(body);
                row.combo->setObjectName(QStringLiteral("ControlCombo_") + tag);
                for (const ControlChoice& choice : c.choices)
                    row.combo->addItem(QString::fromUtf8(choice.label.c_str()),
                                       QVariant::fromValue<qlonglong>(choice.value));
                // activated fires only on the user's choice, not on setCurrentIndex; an item
                // without valid data is ignored.
                connect(row.combo, &QComboBox::activated, this, [this, index](int item) {
                    const QVariant value = rows_[index].combo->itemData(item);
                    if (value.isValid()) SetFromUser(index, value.toLongLong());
                });
                grid->addWidget(row.combo, line, 1, 1, 2);
                break;
            case ControlDescription::Kind::Button:
                break;
        }
        rows_.push_back(std::move(row));
    }
    // An empty stretching row under the last one keeps the rows at the top.
    grid->setRowStretch(static_cast<int>(rows_.size()), 1);
    // With no controls the page shows only this notice, and the defaults button below stays
    // disabled.
    if (rows_.empty()) grid->addWidget(new QLabel(QStringLiteral("Нет настроек"), body), 0, 0);
    scroll->setWidget(body);
    outer->addWidget(scroll);

    auto* defaults = new QPushButton(QStringLiteral("По умолчанию"), this);
    defaults->setObjectName(QStringLiteral("DefaultsButton"));
    // Enabled only when some row can be set back to a default.
    defaults->setEnabled(std::any_of(rows_.begin(), rows_.end(),
                                     [](const Row& r) { return r.control.Restorable(); }));
    connect(defaults, &QPushButton::clicked, this, &ControlsPage::ResetToDefaults);
    outer->addWidget(defaults, 0, Qt::AlignRight);
}

// Only restorable controls whose value the device returns get a baseline, and only those can be
// reverted. Clearing changed_ makes this baseline the point that Revert returns to.
void ControlsPage::TakeBaseline() {
    baseline_.clear();
    changed_.clear();
    for (const Row& row : rows_) {
        if (!row.control.Restorable()) continue;
        if (std::optional<std::int64_t> value = device_->Get(row.control.id))
            baseline_[row.control.id] = *value;
    }
}

void ControlsPage::SetFromUser(std::size_t index, std::int64_t value) {
    const ControlDescription& c = rows_[index].control;
    // A restorable control's id is recorded on its first change only, which keeps changed_ in
    // order of first change.
    if (c.Restorable() && std::find(changed_.begin(), changed_.end(), c.id) == changed_.end())
        changed_.push_back(c.id);
    device_->Set(c.id, value);
    // Refresh follows every set, because one control can enable, disable or change others.
    Refresh();
}

// Every restorable control is marked changed, so Cancel can undo the reset as well.
void ControlsPage::ResetToDefaults() {
    for (const Row& row : rows_) {
        const ControlDescription& c = row.control;
        if (!c.Restorable()) continue;
        if (std::find(changed_.begin(), changed_.end(), c.id) == changed_.end())
            changed_.push_back(c.id);
        device_->Set(c.id, c.default_value);
    }
    Refresh();
}

// Commit lets the device keep the present values; the fresh baseline means a later Revert returns
// only to here.
void ControlsPage::Apply() {
    device_->Commit();
    TakeBaseline();
}

void ControlsPage::Revert() {
    // Latest change first: a control switched to manual is put back after the values that
    // depended on it.
    for (auto id = changed_.rbegin(); id != changed_.rend(); ++id) {
        auto original = baseline_.find(*id);
        // A control without a baseline value is skipped, and one already at its baseline is not
        // written again.
        if (original == baseline_.end()) continue;
        if (device_->Get(*id) != original->second) device_->Set(*id, original->second);
    }
    // With changed_ cleared, another Revert does nothing until the user changes something.
    changed_.clear();
    Refresh();
}

void ControlsPage::Refresh() {
    std::vector<ControlDescription> now = device_->Controls();
    for (Row& row : rows_) {
        auto fresh = std::find_if(now.begin(), now.end(), [&](const ControlDescription& c) {
            return c.id == row.control.id;
        });
        if (fresh != now.end()) {
            // Only the flags are taken from the device; name, range and choices stay as they were
            // built.
            row.control.inactive = fresh->inactive;
            row.control.read_only = fresh->read_only;
        }
        const bool enabled = row.control.Editable();
        for (QWidget* w : {static_cast<QWidget*>(row.slider), static_cast<QWidget*>(row.spin),
                           static_cast<QWidget*>(row.check), static_cast<QWidget*>(row.combo),
                           static_cast<QWidget*>(row.button), static_cast<QWidget*>(row.label)}) {
            if (w) w->setEnabled(enabled);
        }
        if (row.control.kind == ControlDescription::Kind::Button) continue;
        std::optional<std::int64_t> value;
        // Write-only controls, and controls whose value cannot be read, show their default value.
        if (!row.control.write_only) value = device_->Get(row.control.id);
        Show(row, value.value_or(row.control.default_value));
    }
}

void ControlsPage::Show(Row& row, std::int64_t value) {
    const ControlDescription& c = row.control;
    if (row.slider) {
        // Blocking signals keeps these updates from reaching SetFromUser and being written back to
        // the device.
        const QSignalBlocker block(row.slider);
        // Example: value 15 with minimum 0 and step 5 puts the slider at position 3.
        const double position = (static_cast<double>(value) - static_cast<double>(c.minimum)) /
                                static_cast<double>(c.step);
        row.slider->setValue(static_cast<int>(std::lround(position)));
    }
    if (row.spin) {
        const QSignalBlocker block(row.spin);
        row.spin->setValue(static_cast<double>(value) / Scale(c));
    }
    if (row.check) {
        const QSignalBlocker block(row.check);
        row.check->setChecked(value != 0);
    }
    if (row.combo) {
        const QSignalBlocker block(row.combo);
        // A value that is not among the choices finds no item, and index -1 leaves the list with
        // nothing selected.
        row.combo->setCurrentIndex(row.combo->findData(QVariant::fromValue<qlonglong>(value)));
    }
}

}  // namespace capture
