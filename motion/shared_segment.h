// Memory the X server writes the image into, attached by us and by the server.
//
// Preferred: a memfd handed to the server over the socket (MIT-SHM 1.2). System V segments
// are found by number, and a server in another IPC namespace (containers) would look the
// number up among its own segments. Those are the fallback, marked for removal as soon as the
// server holds them, so they disappear with the last of the two even if we are killed.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

namespace motion {

class SharedSegment {
  public:
    enum class Kind { kFileDescriptor, kSystemV };

    SharedSegment() = default;
    ~SharedSegment() { Reset(); }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool Create(xcb_connection_t* connection, Kind kind, std::size_t bytes);
    void Reset();

    bool valid() const { return address_ != nullptr; }
    std::size_t size() const { return size_; }
    const uint8_t* data() const { return address_; }
    xcb_shm_seg_t id() const { return segment_; }

  private:
    bool CreateFromFileDescriptor(xcb_connection_t* connection, std::size_t bytes);
    bool CreateSystemV(xcb_connection_t* connection, std::size_t bytes);

    xcb_connection_t* connection_ = nullptr;  // not owned; outlived by the grabber's connection
    uint8_t* address_ = nullptr;
    bool mapped_ = false;  // memfd mapping, else System V attachment
    xcb_shm_seg_t segment_ = 0;
    std::size_t size_ = 0;
};

// Whether a socket is a local one: descriptors pass only over those.
bool LocalSocket(int fd);

}  // namespace motion
