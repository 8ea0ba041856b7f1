#include "motion/screen_grab.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QLoggingCategory>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "motion/frame_count.h"

Q_LOGGING_CATEGORY(lcScreenGrab, "vistrel.motion.grab", QtWarningMsg)

namespace motion {

namespace {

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

constexpr uint8_t kBadMatch = 8;

struct Rect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    // 64-bit: a rectangle near the end of the int range must not wrap around.
    int64_t right() const { return int64_t{left} + width; }
    int64_t bottom() const { return int64_t{top} + height; }
    bool empty() const { return width <= 0 || height <= 0; }
    bool Contains(const Rect& other) const {
        return other.left >= left && other.top >= top && other.right() <= right() &&
               other.bottom() <= bottom();
    }
};

Rect Intersect(const Rect& a, const Rect& b) {
    const int left = std::max(a.left, b.left);
    const int top = std::max(a.top, b.top);
    const int64_t right = std::min(a.right(), b.right());
    const int64_t bottom = std::min(a.bottom(), b.bottom());
    if (right <= left || bottom <= top) {
        return {};
    }
    return {left, top, static_cast<int>(right - left), static_cast<int>(bottom - top)};
}

// How the root window's pixels are laid out in a ZPixmap image.
struct PixelFormat {
    enum class Kind {
        kUnknown,  // not a true-colour visual: read as black
        kBgrx32,   // 32 bits, least significant byte first, 8-bit channels: B, G, R, X bytes
        kMasked,   // anything else with colour masks
    };

    Kind kind = Kind::kUnknown;
    int bits_per_pixel = 0;
    int scanline_pad = 32;
    bool msb_first = false;
    uint32_t masks[3] = {};  // red, green, blue
    int shifts[3] = {};
    int bits[3] = {};

    std::size_t BytesPerPixel() const { return static_cast<std::size_t>(bits_per_pixel) / 8; }
    std::size_t Stride(int width) const {
        const std::size_t pad = static_cast<std::size_t>(scanline_pad);
        const std::size_t row_bits = static_cast<std::size_t>(width) * bits_per_pixel;
        return (row_bits + pad - 1) / pad * pad / 8;
    }
};

PixelFormat DescribeRoot(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    PixelFormat format;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == screen->root_depth) {
            format.bits_per_pixel = it.data->bits_per_pixel;
            format.scanline_pad = it.data->scanline_pad;
        }
    }
    const xcb_visualtype_t* visual = nullptr;
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0 && !visual;
         xcb_depth_next(&depths)) {
        for (auto it = xcb_depth_visuals_iterator(depths.data); it.rem > 0;
             xcb_visualtype_next(&it)) {
            if (it.data->visual_id == screen->root_visual) {
                visual = it.data;
                break;
            }
        }
    }
    format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    const bool whole_bytes = format.bits_per_pixel == 8 || format.bits_per_pixel == 16 ||
                             format.bits_per_pixel == 24 || format.bits_per_pixel == 32;
    if (visual == nullptr || !whole_bytes || format.scanline_pad <= 0 ||
        (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
         visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
        return format;
    }
    const uint32_t masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    for (int c = 0; c < 3; ++c) {
        if (masks[c] == 0) {
            return format;
        }
        format.masks[c] = masks[c];
        format.shifts[c] = std::countr_zero(masks[c]);
        format.bits[c] = std::popcount(masks[c]);
    }
    const bool bgrx = format.bits_per_pixel == 32 && !format.msb_first && masks[0] == 0xff0000 &&
                      masks[1] == 0xff00 && masks[2] == 0xff;
    format.kind = bgrx ? PixelFormat::Kind::kBgrx32 : PixelFormat::Kind::kMasked;
    return format;
}

// --- XWayland ---------------------------------------------------------------------------------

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

bool IsXWayland(xcb_connection_t* connection, xcb_window_t root) {
    constexpr char kXWayland[] = "XWAYLAND";
    const XcbReply<xcb_query_extension_reply_t> extension(xcb_query_extension_reply(
        connection, xcb_query_extension(connection, sizeof kXWayland - 1, kXWayland), nullptr));
    return (extension && extension->present) || HasXWaylandMonitor(connection, root);
}

bool LocalSocket(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.ss_family == AF_UNIX;
}

// --- Pixel conversion ------------------------------------------------------------------------

void BgrxToRgbScalar(const uint8_t* in, uint8_t* out, int pixels) {
    for (int i = 0; i < pixels; ++i, in += 4, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
    }
}

#if defined(__x86_64__)
// 16 pixels a pass: each group of 4 is shuffled into 12 packed bytes, and the four groups are
// joined into three 16-byte stores.
__attribute__((target("ssse3"))) void BgrxToRgbSsse3(const uint8_t* in, uint8_t* out, int pixels) {
    const __m128i pick = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    int i = 0;
    for (; i + 16 <= pixels; i += 16, in += 64, out += 48) {
        const __m128i a =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), pick);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), pick);
        const __m128i c =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), pick);
        const __m128i d =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), pick);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                         _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                         _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    BgrxToRgbScalar(in, out, pixels - i);
}
#endif

using BgrxConverter = void (*)(const uint8_t*, uint8_t*, int);

BgrxConverter ChooseBgrxConverter() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) {
        return BgrxToRgbSsse3;
    }
#endif
    return BgrxToRgbScalar;
}

uint8_t ScaleChannel(uint32_t value, int bits) {
    if (bits >= 8) {
        return static_cast<uint8_t>(value >> (bits - 8));
    }
    const uint32_t max = (1u << bits) - 1;
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
}

void MaskedToRgb(const PixelFormat& format, const uint8_t* in, uint8_t* out, int pixels) {
    const std::size_t bytes = format.BytesPerPixel();
    for (int i = 0; i < pixels; ++i, in += bytes, out += 3) {
        uint32_t value = 0;
        for (std::size_t b = 0; b < bytes; ++b) {
            const std::size_t shift = 8 * (format.msb_first ? bytes - 1 - b : b);
            value |= static_cast<uint32_t>(in[b]) << shift;
        }
        for (int c = 0; c < 3; ++c) {
            out[c] = ScaleChannel((value & format.masks[c]) >> format.shifts[c], format.bits[c]);
        }
    }
}

void PrefetchRow([[maybe_unused]] const uint8_t* row, [[maybe_unused]] std::size_t bytes) {
#if defined(__x86_64__)
    for (std::size_t offset = 0; offset < bytes; offset += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(row + offset), _MM_HINT_T0);
    }
#endif
}

// --- The shared segment ----------------------------------------------------------------------

// Memory the X server writes the image into, attached by us and by the server.
//
// Preferred: a memfd handed to the server over the socket (MIT-SHM 1.2). System V segments
// are found by number, and a server in another IPC namespace (containers) would look the
// number up among its own segments. Those are the fallback, marked for removal as soon as the
// server holds them, so they disappear with the last of the two even if we are killed.
class SharedSegment {
  public:
    enum class Kind { kFileDescriptor, kSystemV };

    SharedSegment() = default;
    ~SharedSegment() { Reset(); }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool Create(xcb_connection_t* connection, Kind kind, std::size_t bytes) {
        Reset();
        const bool created = kind == Kind::kFileDescriptor
                                 ? CreateFromFileDescriptor(connection, bytes)
                                 : CreateSystemV(connection, bytes);
        if (created) {
            connection_ = connection;
            size_ = bytes;
        }
        return created;
    }

    void Reset() {
        if (address_ == nullptr) {
            return;
        }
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

    bool valid() const { return address_ != nullptr; }
    std::size_t size() const { return size_; }
    const uint8_t* data() const { return address_; }
    xcb_shm_seg_t id() const { return segment_; }

  private:
    bool Attached(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
        const XcbReply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
        return !error && !xcb_connection_has_error(connection);
    }

    bool CreateFromFileDescriptor(xcb_connection_t* connection, std::size_t bytes) {
        const int fd = memfd_create("vistrel-screen", MFD_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        void* address = MAP_FAILED;
        if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
            address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (address == MAP_FAILED) {
            close(fd);
            return false;
        }
        // xcb sends the descriptor and closes it.
        const xcb_shm_seg_t segment = xcb_generate_id(connection);
        if (!Attached(connection, xcb_shm_attach_fd_checked(connection, segment, fd, 0))) {
            munmap(address, bytes);
            return false;
        }
        address_ = static_cast<uint8_t*>(address);
        mapped_ = true;
        segment_ = segment;
        return true;
    }

    bool CreateSystemV(xcb_connection_t* connection, std::size_t bytes) {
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

    xcb_connection_t* connection_ = nullptr;  // not owned; outlived by the grabber's connection
    uint8_t* address_ = nullptr;
    bool mapped_ = false;  // memfd mapping, else System V attachment
    xcb_shm_seg_t segment_ = 0;
    std::size_t size_ = 0;
};

}  // namespace

// --- The grabber -----------------------------------------------------------------------------

struct ScreenGrabber::Impl {
    Transport transport = Transport::kAuto;
    Readability readability = Readability::kAsk;
    std::optional<std::string> display_name;
    BgrxConverter bgrx_converter = ChooseBgrxConverter();

    // Declared before the segment, which must be detached while the connection is open.
    XcbConnection connection;
    SharedSegment segment;
    // The kinds of shared memory still worth trying on this connection, best first.
    std::vector<SharedSegment::Kind> segment_kinds;
    bool told_no_display = false;
    bool xwayland = false;
    bool descriptor_broke_connection = false;

    xcb_window_t root = 0;
    Rect screen;
    PixelFormat format;

    // The bitmap: width × height, of which `area` (bitmap coordinates) was read into `pixels`,
    // rows `stride` bytes apart. Everything else reads black.
    int width = 0;
    int height = 0;
    Rect area;
    const uint8_t* pixels = nullptr;
    std::size_t stride = 0;
    bool used_shared_memory = false;
    XcbReply<xcb_get_image_reply_t> plain_reply;

    bool Connected() const {
        return connection != nullptr && !xcb_connection_has_error(connection.get());
    }

    bool Connect() {
        segment.Reset();
        connection.reset();
        int screen_number = 0;
        XcbConnection opened(
            xcb_connect(display_name ? display_name->c_str() : nullptr, &screen_number));
        if (xcb_connection_has_error(opened.get())) {
            if (!told_no_display) {
                qCInfo(lcScreenGrab) << "no X display to read the screen from";
                told_no_display = true;
            }
            return false;
        }
        const xcb_setup_t* setup = xcb_get_setup(opened.get());
        auto roots = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screen_number && roots.rem > 0; ++i) {
            xcb_screen_next(&roots);
        }
        if (roots.rem <= 0) {
            return false;
        }
        root = roots.data->root;
        screen = {0, 0, roots.data->width_in_pixels, roots.data->height_in_pixels};
        format = DescribeRoot(setup, roots.data);
        if (readability == Readability::kAsk) {
            xwayland = IsXWayland(opened.get(), root);
            if (xwayland) {
                qCInfo(lcScreenGrab) << "XWayland: the screen holds no picture of the window";
            }
        }
        if (format.kind == PixelFormat::Kind::kUnknown) {
            qCInfo(lcScreenGrab) << "root visual is not true colour; the screen reads black";
        }

        segment_kinds.clear();
        if (transport != Transport::kPlainOnly) {
            const xcb_query_extension_reply_t* extension =
                xcb_get_extension_data(opened.get(), &xcb_shm_id);
            if (extension != nullptr && extension->present) {
                const XcbReply<xcb_shm_query_version_reply_t> version(xcb_shm_query_version_reply(
                    opened.get(), xcb_shm_query_version(opened.get()), nullptr));
                // Descriptors pass from version 1.2 on, and only over a local socket: sending
                // one over TCP (as with ssh -X) breaks the connection.
                if (version && transport == Transport::kAuto && !descriptor_broke_connection &&
                    LocalSocket(xcb_get_file_descriptor(opened.get())) &&
                    (version->major_version > 1 ||
                     (version->major_version == 1 && version->minor_version >= 2))) {
                    segment_kinds.push_back(SharedSegment::Kind::kFileDescriptor);
                }
                if (version) {
                    segment_kinds.push_back(SharedSegment::Kind::kSystemV);
                }
            }
        }
        connection = std::move(opened);
        told_no_display = false;
        return true;
    }

    bool RefreshScreenSize() {
        const XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
            connection.get(), xcb_get_geometry(connection.get(), root), nullptr));
        if (!geometry) {
            return false;
        }
        screen = {0, 0, geometry->width, geometry->height};
        return true;
    }

    // Errors of requests whose answer we do not wait for arrive as events; nothing else does.
    void DropEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) {
            std::free(event);
        }
    }

    enum class ReadResult { kRead, kOutsideScreen, kFailed };

    ReadResult ReadSharedMemory(const Rect& part) {
        // Sized for the whole bitmap, so a rectangle sliding over the screen edge keeps it.
        const std::size_t bytes = format.Stride(width) * static_cast<std::size_t>(height);
        while (segment.size() != bytes && !segment_kinds.empty()) {
            if (segment.Create(connection.get(), segment_kinds.front(), bytes)) {
                break;
            }
            qCInfo(lcScreenGrab) << "X server refused a shared segment of kind"
                                 << static_cast<int>(segment_kinds.front());
            if (!Connected()) {
                descriptor_broke_connection |=
                    segment_kinds.front() == SharedSegment::Kind::kFileDescriptor;
                return ReadResult::kFailed;
            }
            segment_kinds.erase(segment_kinds.begin());
        }
        if (!segment.valid()) {
            return ReadResult::kFailed;
        }
        xcb_generic_error_t* raw_error = nullptr;
        const XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            connection.get(),
            xcb_shm_get_image(connection.get(), root, static_cast<int16_t>(part.left),
                              static_cast<int16_t>(part.top), static_cast<uint16_t>(part.width),
                              static_cast<uint16_t>(part.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              segment.id(), 0),
            &raw_error));
        const XcbReply<xcb_generic_error_t> error(raw_error);
        if (reply && reply->size >= stride * static_cast<std::size_t>(part.height)) {
            pixels = segment.data();
            used_shared_memory = true;
            return ReadResult::kRead;
        }
        if (error && error->error_code == kBadMatch) {
            return ReadResult::kOutsideScreen;
        }
        qCInfo(lcScreenGrab) << "shared memory read failed; reading with GetImage";
        segment.Reset();
        segment_kinds.clear();
        return ReadResult::kFailed;
    }

    ReadResult ReadPlain(const Rect& part) {
        xcb_generic_error_t* raw_error = nullptr;
        XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            connection.get(),
            xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root,
                          static_cast<int16_t>(part.left), static_cast<int16_t>(part.top),
                          static_cast<uint16_t>(part.width), static_cast<uint16_t>(part.height),
                          ~0u),
            &raw_error));
        const XcbReply<xcb_generic_error_t> error(raw_error);
        if (!reply) {
            return error && error->error_code == kBadMatch ? ReadResult::kOutsideScreen
                                                           : ReadResult::kFailed;
        }
        const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
        if (length < stride * static_cast<std::size_t>(part.height)) {
            return ReadResult::kFailed;
        }
        pixels = xcb_get_image_data(reply.get());
        plain_reply = std::move(reply);
        return ReadResult::kRead;
    }

    ReadResult Read(const Rect& part) {
        stride = format.Stride(part.width);
        if (!segment_kinds.empty()) {
            const ReadResult result = ReadSharedMemory(part);
            if (result != ReadResult::kFailed || !Connected()) {
                return result;
            }
        }
        return ReadPlain(part);
    }

    bool Grab(int left, int top, int asked_width, int asked_height) {
        width = std::max(asked_width, 0);
        height = std::max(asked_height, 0);
        area = {};
        pixels = nullptr;
        used_shared_memory = false;
        plain_reply.reset();
        if (width == 0 || height == 0) {
            return true;
        }
        if (!Connected() && !Connect()) {
            return false;
        }
        if (format.kind == PixelFormat::Kind::kUnknown) {
            return false;
        }
        DropEvents();

        const Rect wanted{left, top, width, height};
        // The screen can grow at run time; ask for its size only when the rectangle leaves the
        // size we know, and again when a read says it shrank.
        if (!screen.Contains(wanted) && !RefreshScreenSize()) {
            return false;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Rect part = Intersect(wanted, screen);
            if (part.empty()) {
                return true;
            }
            const ReadResult result = Read(part);
            if (result == ReadResult::kRead) {
                area = {part.left - left, part.top - top, part.width, part.height};
                return true;
            }
            if (result == ReadResult::kFailed || !RefreshScreenSize()) {
                break;
            }
        }
        pixels = nullptr;
        return false;
    }

    void ConvertRow(const uint8_t* in, uint8_t* out, int count) const {
        if (format.kind == PixelFormat::Kind::kBgrx32) {
            bgrx_converter(in, out, count);
        } else {
            MaskedToRgb(format, in, out, count);
        }
    }

    uint32_t ConvertInto(Frame& frame, const Frame* previous) const {
        const int frame_width = frame.width();
        const int frame_height = frame.height();
        const std::size_t row_bytes = frame.row_bytes();
        const bool counting = previous != nullptr && previous->SameSize(frame);
        const Rect visible =
            pixels != nullptr ? Intersect(area, {0, 0, frame_width, frame_height}) : Rect{};
        const std::size_t in_pixel = format.BytesPerPixel();

        uint32_t count = 0;
        // Frame rows go bottom-up, so the screen image is walked backwards by rows; the row
        // read next is fetched ahead, which the hardware prefetcher does not guess at a jump.
        for (int r = 0; r < frame_height; ++r) {
            const int y = frame_height - 1 - r;  // picture row, from the top
            uint8_t* out = frame.row(r);
            if (y < visible.top || y >= visible.bottom()) {
                std::memset(out, 0, row_bytes);
            } else {
                const uint8_t* in = pixels + static_cast<std::size_t>(y - area.top) * stride +
                                    static_cast<std::size_t>(visible.left - area.left) * in_pixel;
                if (y > visible.top) {
                    PrefetchRow(in - stride, static_cast<std::size_t>(visible.width) * in_pixel);
                }
                std::memset(out, 0, static_cast<std::size_t>(visible.left) * 3);
                ConvertRow(in, out + static_cast<std::size_t>(visible.left) * 3, visible.width);
                const auto right = static_cast<std::size_t>(visible.right());
                std::memset(out + right * 3, 0,
                            (static_cast<std::size_t>(frame_width) - right) * 3);
            }
            if (counting) {
                count += CountRisingSamples(out, previous->row(r), row_bytes);
            }
        }
        return count;
    }
};

ScreenGrabber::ScreenGrabber(Transport transport, const char* display_name, Readability readability)
    : impl_(std::make_unique<Impl>()) {
    impl_->transport = transport;
    impl_->readability = readability;
    if (display_name != nullptr) {
        impl_->display_name = display_name;
    }
    impl_->Connect();
}

ScreenGrabber::~ScreenGrabber() = default;

bool ScreenGrabber::Grab(int left, int top, int width, int height) {
    return impl_->Grab(left, top, width, height);
}

int ScreenGrabber::width() const { return impl_->width; }
int ScreenGrabber::height() const { return impl_->height; }
bool ScreenGrabber::Connected() const { return impl_->Connected(); }
bool ScreenGrabber::UsedSharedMemory() const { return impl_->used_shared_memory; }

bool ScreenGrabber::ScreenIsReadable() const {
    switch (impl_->readability) {
        case Readability::kReadable:
            return true;
        case Readability::kUnreadable:
            return false;
        case Readability::kAsk:
            break;
    }
    return !impl_->xwayland;
}

uint32_t ScreenGrabber::ConvertInto(Frame& frame, const Frame* previous) const {
    return impl_->ConvertInto(frame, previous);
}

namespace {

int ToDevice(double logical, double scale) {
    constexpr double kMax = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(std::round(logical * scale), -kMax, kMax));
}

double UsableScale(double scale) { return scale > 0.0 && std::isfinite(scale) ? scale : 1.0; }

}  // namespace

int DevicePixels(int logical, double scale) {
    return ToDevice(std::max(logical, 0), UsableScale(scale));
}

bool GrabScreenRect(ScreenGrabber& bitmap, int left, int top, int width, int height, double scale) {
    scale = UsableScale(scale);
    // Both edges are rounded, not the size, so neighbouring rectangles neither overlap nor gap.
    const int device_left = ToDevice(left, scale);
    const int device_top = ToDevice(top, scale);
    const int device_right = ToDevice(static_cast<double>(left) + std::max(width, 0), scale);
    const int device_bottom = ToDevice(static_cast<double>(top) + std::max(height, 0), scale);
    return bitmap.Grab(device_left, device_top, device_right - device_left,
                       device_bottom - device_top);
}

Frame GetBitmapPixels(const ScreenGrabber& bitmap, int width, int height) {
    Frame frame(width, height);
    bitmap.ConvertInto(frame, nullptr);
    return frame;
}

CountedFrame GetBitmapPixelsCounted(const ScreenGrabber& bitmap, int width, int height,
                                    const Frame* previous) {
    CountedFrame result{Frame(width, height), 0};
    result.changed_samples = bitmap.ConvertInto(result.frame, previous);
    return result;
}

}  // namespace motion
