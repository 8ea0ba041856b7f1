/*
 * Creates and releases one shared-memory segment attached to the X server: either an anonymous
 * memory file, mapped here and sent as a descriptor, or a System V segment passed by id. Create
 * first releases any previous segment and records the connection and size only on success. Reset
 * detaches the segment from the server while the connection still works, then unmaps it or
 * detaches it locally. LocalSocket decides whether a connection may carry descriptors.
 */
#include "motion/shared_segment.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "motion/xcb_handles.h"

namespace motion {

namespace {

// A checked request waits for the server's answer; success needs both no error and a connection
// still alive.
bool Attached(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    const XcbReply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
    return !error && !xcb_connection_has_error(connection);
}

}  // namespace

bool SharedSegment::Create(xcb_connection_t* connection, Kind kind, std::size_t bytes) {
    // The old segment goes first, so a failed Create leaves none held.
    Reset();
    const bool created = kind == Kind::kFileDescriptor ? CreateFromFileDescriptor(connection, bytes)
                                                       : CreateSystemV(connection, bytes);
    if (created) {
        connection_ = connection;
        size_ = bytes;
    }
    return created;
}

void SharedSegment::Reset() {
    // A null address means nothing is held, so calling Reset twice does nothing more.
    if (address_ == nullptr) {
        return;
    }
    // The detach goes through the stored connection, so that connection must still exist here.
    if (!xcb_connection_has_error(connection_)) {
        xcb_shm_detach(connection_, segment_);
    }
    if (mapped_) {
        munmap(address_, size_);
    } else {
        shmdt(address_);
    }
    connection_ = nullptr;
    address_ = nullptr;
    size_ = 0;
}

bool SharedSegment::CreateFromFileDescriptor(xcb_connection_t* connection, std::size_t bytes) {
    const int fd = memfd_create("vistrel-screen", MFD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    void* address = MAP_FAILED;
    // The file is sized before it is mapped, so every mapped page is backed.
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
        address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (address == MAP_FAILED) {
        close(fd);
        return false;
    }
    // xcb sends the descriptor and closes it.
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    // On failure only the mapping is undone, since xcb has already taken the descriptor.
    if (!Attached(connection, xcb_shm_attach_fd_checked(connection, segment, fd, 0))) {
        munmap(address, bytes);
        return false;
    }
    address_ = static_cast<uint8_t*>(address);
    mapped_ = true;
    segment_ = segment;
    return true;
}

bool SharedSegment::CreateSystemV(xcb_connection_t* connection, std::size_t bytes) {
    // A private segment, readable and writable by the owner only.
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    const bool attached = Attached(
        connection, xcb_shm_attach_checked(connection, segment, static_cast<uint32_t>(id), 0));
    // Removal is only marked here: the segment lives until both our attachment and the server's
    // are gone, so it cannot outlive them. The same call cleans up after a failed attach.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(address);
        return false;
    }
    address_ = static_cast<uint8_t*>(address);
    mapped_ = false;
    segment_ = segment;
    return true;
}

// Only a Unix-domain socket counts as local; a TCP connection, or a failed getsockname, gives
// false, so no descriptors are offered.
bool LocalSocket(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.ss_family == AF_UNIX;
}

}  // namespace motion
