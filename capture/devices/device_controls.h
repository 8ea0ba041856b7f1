// What a device offers as controls (a camera's V4L2 controls, a source element's properties, a
// microphone's level), apart from the widgets that show them: the device code fills these, the
// control page shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace capture
