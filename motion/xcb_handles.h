// Owners for what xcb hands out: replies and errors (malloc'ed), and the connection.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace motion {

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
// Replies and errors of xcb are malloc'ed and ours to free.
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct DisconnectDeleter {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, DisconnectDeleter>;

}  // namespace motion
