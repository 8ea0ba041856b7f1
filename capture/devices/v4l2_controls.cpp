/*
 * Lists, reads and writes a camera's V4L2 controls through its device node. OpenV4l2Controls opens
 * the node non-blocking and checks that it answers VIDIOC_QUERYCAP. The device enumerates controls
 * with the extended query, falling back to the older one, asks for each menu's items once, and
 * turns each query into a ControlDescription through DescribeV4l2Control, which drops kinds
 * without a simple widget. Controls should run before Get and Set: it fills the id-to-type map
 * that decides whether a value travels in the 64-bit or the 32-bit field. Get and Set try the
 * extended ioctls first, then the single-control ones for 32-bit controls.
 */
#include "capture/devices/v4l2_controls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/unique_fd.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace capture {

Q_LOGGING_CATEGORY(lcV4l2, "vistrel.v4l2", QtWarningMsg)

namespace {

// V4L2 name arrays need not end in a NUL; strnlen stops at the array's end, so a name filling the
// whole array is still read within bounds.
template <std::size_t N>
std::string FixedString(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}
// The same for arrays declared as unsigned bytes, such as menu item names.
template <std::size_t N>
std::string FixedString(const __u8 (&text)[N]) {
    const char* chars = reinterpret_cast<const char*>(text);
    return std::string(chars, strnlen(chars, N));
}

bool IsMenu(__u32 type) {
    return type == V4L2_CTRL_TYPE_MENU || type == V4L2_CTRL_TYPE_INTEGER_MENU;
}

}  // namespace

std::optional<ControlDescription> DescribeV4l2Control(const v4l2_query_ext_ctrl& query,
                                                      const std::vector<v4l2_querymenu>& menu) {
    // Disabled controls are never shown.
    if (query.flags & V4L2_CTRL_FLAG_DISABLED) return std::nullopt;
    // Arrays and payloads (strings, areas, codec parameters) have no simple widget.
    if (query.nr_of_dims > 0 || query.elems > 1 || (query.flags & V4L2_CTRL_FLAG_HAS_PAYLOAD))
        return std::nullopt;

    ControlDescription d;
    d.id = query.id;
    d.name = FixedString(query.name);
    d.minimum = query.minimum;
    d.maximum = query.maximum;
    d.default_value = query.default_value;
    // A step of zero, or one too large for int64, becomes 1 so the widget always has a usable
    // increment.
    d.step = query.step > 0 && query.step <= static_cast<__u64>(INT64_MAX)
                 ? static_cast<std::int64_t>(query.step)
                 : 1;
    d.read_only = (query.flags & V4L2_CTRL_FLAG_READ_ONLY) != 0;
    d.write_only = (query.flags & V4L2_CTRL_FLAG_WRITE_ONLY) != 0;
    // A grabbed control is busy while the device streams; it cannot be changed for now either.
    d.inactive = (query.flags & (V4L2_CTRL_FLAG_INACTIVE | V4L2_CTRL_FLAG_GRABBED)) != 0;

    switch (query.type) {
        case V4L2_CTRL_TYPE_INTEGER:
        case V4L2_CTRL_TYPE_INTEGER64:
            // An integer control whose minimum exceeds its maximum has no valid range and is
            // dropped.
            if (d.minimum > d.maximum) return std::nullopt;
            d.kind = ControlDescription::Kind::Integer;
            break;
        case V4L2_CTRL_TYPE_BOOLEAN:
            d.kind = ControlDescription::Kind::Boolean;
            d.minimum = 0;
            d.maximum = 1;
            d.step = 1;
            // Any nonzero default becomes 1, matching the 0..1 range set above.
            d.default_value = d.default_value != 0;
            break;
        case V4L2_CTRL_TYPE_MENU:
        case V4L2_CTRL_TYPE_INTEGER_MENU:
            d.kind = ControlDescription::Kind::Menu;
            // Only items of this control whose index lies within minimum..maximum are kept;
            // indexes the driver skipped are simply absent. An integer menu labels each choice
            // with its number, so an item of value 50 reads "50".
            for (const v4l2_querymenu& item : menu) {
                if (item.id != query.id || item.index < query.minimum || item.index > query.maximum)
                    continue;
                ControlChoice choice;
                choice.value = item.index;
                choice.label = query.type == V4L2_CTRL_TYPE_MENU ? FixedString(item.name)
                                                                 : std::to_string(item.value);
                d.choices.push_back(std::move(choice));
            }
            // A menu with no usable items left is not shown.
            if (d.choices.empty()) return std::nullopt;
            break;
        case V4L2_CTRL_TYPE_BUTTON:
            d.kind = ControlDescription::Kind::Button;
            // A button carries no value to read, so it is always treated as write-only.
            d.write_only = true;
            break;
        default:  // class headings, strings, bit masks, compound types
            return std::nullopt;
    }
    return d;
}

// Converts an old-style query to the extended form: one element, element size 8 for INTEGER64 and
// 4 otherwise, and a step of at least 1.
v4l2_query_ext_ctrl ExtendedQuery(const v4l2_queryctrl& query) {
    v4l2_query_ext_ctrl ext{};
    ext.id = query.id;
    ext.type = query.type;
    static_assert(sizeof(ext.name) == sizeof(query.name));
    std::memcpy(ext.name, query.name, sizeof(ext.name));
    ext.minimum = query.minimum;
    ext.maximum = query.maximum;
    ext.step = static_cast<__u64>(query.step > 0 ? query.step : 1);
    ext.default_value = query.default_value;
    ext.flags = query.flags;
    ext.elems = 1;
    ext.elem_size = query.type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4;
    return ext;
}

namespace {

// Repeats the call while a signal interrupts it; other failures are returned with errno left set.
int Ioctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
}

// A driver that reports controls out of order would loop forever; no camera has this many.
constexpr int kMaxControls = 1024;
// Limits how many indexes of one menu are queried; with minimum 0 and maximum 1000 only indexes 0
// through 255 are asked for.
constexpr std::int64_t kMaxMenuItems = 256;

class V4l2ControlDevice : public ControlDevice {
  public:
    explicit V4l2ControlDevice(int fd) : fd_(fd) {}

    // types_ is rebuilt on every call, so Get and Set follow the latest listing; every queried id
    // gets a type even when it is not described.
    std::vector<ControlDescription> Controls() override {
        std::vector<ControlDescription> controls;
        types_.clear();
        for (const v4l2_query_ext_ctrl& query : QueryAll()) {
            types_[query.id] = query.type;
            if (std::optional<ControlDescription> d = DescribeV4l2Control(query, Menu(query)))
                controls.push_back(std::move(*d));
        }
        return controls;
    }

    std::optional<std::int64_t> Get(std::uint32_t id) override {
        // An id missing from types_, such as one read before Controls ran, is handled as a 32-bit
        // control.
        const bool wide = IsWide(id);
        v4l2_ext_control control{};
        control.id = id;
        v4l2_ext_controls request{};
        request.which = V4L2_CTRL_WHICH_CUR_VAL;
        request.count = 1;
        request.controls = &control;
        if (Ioctl(fd_.get(), VIDIOC_G_EXT_CTRLS, &request) == 0)
            return wide ? control.value64 : control.value;
        // A 64-bit control has no single-control ioctl to fall back on.
        if (wide) return std::nullopt;
        v4l2_control old{};
        old.id = id;
        if (Ioctl(fd_.get(), VIDIOC_G_CTRL, &old) == 0) return old.value;
        qCDebug(lcV4l2) << "cannot read control" << Qt::hex << id << std::strerror(errno);
        return std::nullopt;
    }

    bool Set(std::uint32_t id, std::int64_t value) override {
        const bool wide = IsWide(id);
        v4l2_ext_control control{};
        control.id = id;
        if (wide)
            control.value64 = value;
        else
            control.value = static_cast<__s32>(value);
        v4l2_ext_controls request{};
        request.which = V4L2_CTRL_WHICH_CUR_VAL;
        request.count = 1;
        request.controls = &control;
        // When the extended call fails, a 32-bit control gets a second try through VIDIOC_S_CTRL.
        if (Ioctl(fd_.get(), VIDIOC_S_EXT_CTRLS, &request) == 0) return true;
        if (!wide) {
            v4l2_control old{};
            old.id = id;
            old.value = static_cast<__s32>(value);
            if (Ioctl(fd_.get(), VIDIOC_S_CTRL, &old) == 0) return true;
        }
        qCDebug(lcV4l2) << "cannot set control" << Qt::hex << id << std::strerror(errno);
        return false;
    }

  private:
    bool IsWide(std::uint32_t id) const {
        auto found = types_.find(id);
        return found != types_.end() && found->second == V4L2_CTRL_TYPE_INTEGER64;
    }

    std::vector<v4l2_query_ext_ctrl> QueryAll() const {
        std::vector<v4l2_query_ext_ctrl> all;
        // These flags ask the driver for the next control after the given id, compound ones
        // included; each round puts them on the last id returned.
        const __u32 next = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
        v4l2_query_ext_ctrl query{};
        query.id = next;
        while (static_cast<int>(all.size()) < kMaxControls &&
               Ioctl(fd_.get(), VIDIOC_QUERY_EXT_CTRL, &query) == 0) {
            all.push_back(query);
            const __u32 id = query.id;
            // The query is cleared so no field of the previous answer is sent back to the driver.
            query = {};
            query.id = id | next;
        }
        // No answer to the extended query, whether unsupported or no controls, sends the listing
        // through the older ioctl.
        if (!all.empty()) return all;
        // Drivers from before the extended query.
        v4l2_queryctrl old{};
        old.id = V4L2_CTRL_FLAG_NEXT_CTRL;
        while (static_cast<int>(all.size()) < kMaxControls &&
               Ioctl(fd_.get(), VIDIOC_QUERYCTRL, &old) == 0) {
            all.push_back(ExtendedQuery(old));
            const __u32 id = old.id;
            old = {};
            old.id = id | V4L2_CTRL_FLAG_NEXT_CTRL;
        }
        return all;
    }

    // Menu items never change, so each menu is asked for once.
    const std::vector<v4l2_querymenu>& Menu(const v4l2_query_ext_ctrl& query) {
        static const std::vector<v4l2_querymenu> kNone;
        // Non-menus, and menus with a negative or reversed range, get the shared empty list, which
        // leaves a menu with no choices.
        if (!IsMenu(query.type) || query.minimum < 0 || query.maximum < query.minimum) return kNone;
        // try_emplace puts in an empty list first, so a menu whose items all fail stays cached as
        // empty and is not asked again.
        auto [item, inserted] = menus_.try_emplace(query.id);
        if (!inserted) return item->second;
        // Example: minimum 1 and maximum 3 give last = min(3, 1 + 256 - 1) = 3, so indexes 1, 2
        // and 3 are queried.
        const std::int64_t last = std::min(query.maximum, query.minimum + kMaxMenuItems - 1);
        for (std::int64_t index = query.minimum; index <= last; ++index) {
            v4l2_querymenu entry{};
            entry.id = query.id;
            entry.index = static_cast<__u32>(index);
            // Indexes the driver rejects are skipped; drivers may leave gaps in a menu.
            if (Ioctl(fd_.get(), VIDIOC_QUERYMENU, &entry) == 0) item->second.push_back(entry);
        }
        return item->second;
    }

    base::UniqueFd fd_;
    std::map<std::uint32_t, __u32> types_;
    std::map<std::uint32_t, std::vector<v4l2_querymenu>> menus_;
};

}  // namespace

// An empty path, a camera without a V4L2 node, gives no controls.
std::unique_ptr<ControlDevice> OpenV4l2Controls(const std::string& node_path) {
    if (node_path.empty()) return nullptr;
    // Controls can be used while another descriptor of the same node streams.
    const int fd = ::open(node_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        qCInfo(lcV4l2) << "cannot open the camera node:" << std::strerror(errno);
        return nullptr;
    }
    auto device = std::make_unique<V4l2ControlDevice>(fd);
    v4l2_capability caps{};
    // A node that does not answer VIDIOC_QUERYCAP gives no controls.
    if (Ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) return nullptr;
    return device;
}

}  // namespace capture
