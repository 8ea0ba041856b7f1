// A page of device controls (sliders, check boxes, lists, buttons) applied to the device as the
// user moves them. Where the controls come from is behind ControlDevice: a camera's V4L2
// controls, a source element's properties, a microphone's level.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/property_pages.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSlider;

namespace capture {

struct ControlChoice {
    std::int64_t value = 0;
    std::string label;
    bool operator==(const ControlChoice&) const = default;
};

// What the page shows for one control.
struct ControlDescription {
    enum class Kind { Integer, Boolean, Menu, Button };

    std::uint32_t id = 0;
    std::string name{};  // UTF-8
    Kind kind = Kind::Integer;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t step = 1;
    std::int64_t default_value = 0;
    int decimals = 0;                      // an Integer shows value / 10^decimals
    std::string unit{};                    // shown after an Integer's number
    std::vector<ControlChoice> choices{};  // Menu: the values offered, in order
    bool read_only = false;
    bool write_only = false;  // its value cannot be read back
    bool inactive = false;    // shown disabled for now (another control decides it)

    bool Editable() const { return !read_only && !inactive; }
    // A value the user can set and that can be put back: what Cancel and "Default" touch.
    bool Restorable() const { return !read_only && !write_only && kind != Kind::Button; }
    bool operator==(const ControlDescription&) const = default;
};

class ControlDevice {
  public:
    virtual ~ControlDevice() = default;
    // The controls to show, with their present flags.
    virtual std::vector<ControlDescription> Controls() = 0;
    virtual std::optional<std::int64_t> Get(std::uint32_t id) = 0;
    virtual bool Set(std::uint32_t id, std::int64_t value) = 0;
    // The user confirmed the values now set (OK or Apply).
    virtual void Commit() {}
};

class ControlsPage : public PropertyPage {
    Q_OBJECT
  public:
    ControlsPage(QString title, std::unique_ptr<ControlDevice> device, QWidget* parent = nullptr);
    ~ControlsPage() override;

    void Apply() override;
    void Revert() override;
    // Every control the user can set back to its default.
    void ResetToDefaults();

  private:
    struct Row {
        ControlDescription control;
        QLabel* label = nullptr;
        QSlider* slider = nullptr;
        QDoubleSpinBox* spin = nullptr;
        QCheckBox* check = nullptr;
        QComboBox* combo = nullptr;
        QAbstractButton* button = nullptr;
    };

    void BuildRows();
    void SetFromUser(std::size_t row, std::int64_t value);
    // Values and flags as the device has them now (a control may switch others on or off).
    void Refresh();
    void Show(Row& row, std::int64_t value);
    void TakeBaseline();

    std::unique_ptr<ControlDevice> device_;
    std::vector<Row> rows_;
    std::map<std::uint32_t, std::int64_t> baseline_;
    // Controls changed since the baseline, in the order of their first change.
    std::vector<std::uint32_t> changed_;
};

}  // namespace capture
