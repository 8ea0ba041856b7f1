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

#include "capture/devices/device_controls.h"
#include "capture/pages/property_pages.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSlider;

namespace capture {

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
