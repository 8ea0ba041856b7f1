#include "motion/xwayland.h"

#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "motion/xcb_handles.h"

namespace motion {

namespace {

// Two RandR requests, encoded here rather than bringing in the RandR client library for them.
xcb_extension_t randr_extension = {"RANDR", 0};
constexpr uint8_t kRandrQueryVersion = 0;
constexpr uint8_t kRandrGetMonitors = 42;

struct RandrQueryVersionRequest {
    uint8_t major_opcode = 0;  // both opcodes and the length are filled in by xcb
    uint8_t minor_opcode = 0;
    uint16_t length = 0;
    uint32_t major_version = 1;
    uint32_t minor_version = 5;
};

struct RandrGetMonitorsRequest {
    uint8_t major_opcode = 0;
    uint8_t minor_opcode = 0;
    uint16_t length = 0;
    uint32_t window = 0;
    uint8_t get_active = 0;
    uint8_t pad[3] = {};
};

template <typename Request>
XcbReply<void> RandrRoundTrip(xcb_connection_t* connection, uint8_t minor_opcode, Request& request,
                              std::size_t& reply_bytes) {
    static_assert(sizeof(Request) % 4 == 0);
    // xcb uses the two entries before the request for the header it may add.
    iovec parts[3] = {};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    const xcb_protocol_request_t protocol = {1, &randr_extension, minor_opcode, 0};
    const unsigned sequence =
        xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &protocol);
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<void> reply(sequence == 0 ? nullptr
                                       : xcb_wait_for_reply(connection, sequence, &raw_error));
    const XcbReply<xcb_generic_error_t> error(raw_error);
    reply_bytes = 0;
    if (reply) {
        reply_bytes = 32 + std::size_t{4} * static_cast<xcb_generic_reply_t*>(reply.get())->length;
    }
    return reply;
}

// XWayland names its outputs, and with them the monitors, XWAYLAND0, XWAYLAND1 … before it
// tells itself apart with an extension of its own (from version 23.1).
bool HasXWaylandMonitor(xcb_connection_t* connection, xcb_window_t root) {
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &randr_extension);
    if (randr == nullptr || !randr->present) {
        return false;
    }
    std::size_t bytes = 0;
    RandrQueryVersionRequest version;
    if (!RandrRoundTrip(connection, kRandrQueryVersion, version, bytes)) {
        return false;
    }
    RandrGetMonitorsRequest request;
    request.window = root;
    const XcbReply<void> reply = RandrRoundTrip(connection, kRandrGetMonitors, request, bytes);
    if (!reply) {
        return false;  // RandR before 1.5
    }
    // Header: 32 bytes, the monitor count at 12. Each monitor: its name atom first, its output
    // count at 6, then 24 bytes and 4 per output.
    const auto* data = static_cast<const uint8_t*>(reply.get());
    uint32_t monitors = 0;
    std::memcpy(&monitors, data + 12, sizeof monitors);
    std::vector<xcb_get_atom_name_cookie_t> names;
    std::size_t at = 32;
    for (uint32_t m = 0; m < monitors && at + 24 <= bytes; ++m) {
        xcb_atom_t name = 0;
        uint16_t outputs = 0;
        std::memcpy(&name, data + at, sizeof name);
        std::memcpy(&outputs, data + at + 6, sizeof outputs);
        names.push_back(xcb_get_atom_name(connection, name));
        at += 24 + std::size_t{4} * outputs;
    }
    bool found = false;
    for (const xcb_get_atom_name_cookie_t cookie : names) {
        const XcbReply<xcb_get_atom_name_reply_t> name(
            xcb_get_atom_name_reply(connection, cookie, nullptr));
        if (name) {
            const std::string_view text(
                xcb_get_atom_name_name(name.get()),
                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
            found |= text.starts_with("XWAYLAND");
        }
    }
    return found;
}

}  // namespace

bool IsXWayland(xcb_connection_t* connection, xcb_window_t root) {
    constexpr char kXWayland[] = "XWAYLAND";
    const XcbReply<xcb_query_extension_reply_t> extension(xcb_query_extension_reply(
        connection, xcb_query_extension(connection, sizeof kXWayland - 1, kXWayland), nullptr));
    return (extension && extension->present) || HasXWaylandMonitor(connection, root);
}

}  // namespace motion
