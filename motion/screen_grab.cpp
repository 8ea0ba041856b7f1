/*
 * Reads a rectangle of the X root window over its own xcb connection and turns it into Frames,
 * optionally counting the samples that changed since a previous frame. ScreenGrabber forwards to
 * Impl. Impl's Connect learns the root, its size and pixel format, and which shared-memory kinds
 * to try. Each Grab clips the asked rectangle to the screen and reads it through a shared segment,
 * or else through a plain GetImage reply. The pixels stay there until ConvertInto writes them
 * bottom-up into a frame, black outside the read area. The free functions turn Qt logical
 * coordinates into device pixels before grabbing.
 */
#include "motion/screen_grab.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "motion/frame_convert.h"
#include "motion/frame_count.h"
#include "motion/screen_layout.h"
#include "motion/shared_segment.h"
#include "motion/xcb_handles.h"
#include "motion/xwayland.h"

// With QtWarningMsg as the default level, the qCInfo messages below stay hidden unless the
// category is enabled.
Q_LOGGING_CATEGORY(lcScreenGrab, "vistrel.motion.grab", QtWarningMsg)

namespace motion {

namespace {

// An error with this code makes a read return kOutsideScreen, so Grab refreshes the screen size
// and retries instead of giving up.
constexpr uint8_t kBadMatch = 8;

}  // namespace

// Holds the connection state from Grab to Grab; the fields from width to plain_reply describe only
// the last grab and are reset at the start of each one.
struct ScreenGrabber::Impl {
    Transport transport = Transport::kAuto;
    Readability readability = Readability::kAsk;
    // Left empty, so xcb_connect gets null and uses $DISPLAY.
    std::optional<std::string> display_name;
    BgrxConverter bgrx_converter = ChooseBgrxConverter();

    // Declared before the segment, which must be detached while the connection is open.
    XcbConnection connection;
    SharedSegment segment;
    // The kinds of shared memory still worth trying on this connection, best first.
    std::vector<SharedSegment::Kind> segment_kinds;
    // Logs the missing display once, until a connect succeeds again.
    bool told_no_display = false;
    bool xwayland = false;
    // Once a descriptor segment has broken a connection, no later Connect of this grabber offers
    // descriptors again.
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
    // Owns the GetImage reply that `pixels` points into after a plain read, so those pixels stay
    // valid until the next Grab resets it.
    XcbReply<xcb_get_image_reply_t> plain_reply;

    bool Connected() const {
        return connection != nullptr && !xcb_connection_has_error(connection.get());
    }

    // The segment is released first, while the old connection is still open, because Reset
    // detaches through it. `connection` is assigned only on success, so after any failure it stays
    // null and Connected() is false.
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
        // Steps to the screen named in the display string; for ":0.1" screen_number is 1, so one
        // step.
        for (int i = 0; i < screen_number && roots.rem > 0; ++i) {
            xcb_screen_next(&roots);
        }
        if (roots.rem <= 0) {
            return false;
        }
        root = roots.data->root;
        screen = {0, 0, roots.data->width_in_pixels, roots.data->height_in_pixels};
        format = DescribeRoot(setup, roots.data);
        // Asked only under kAsk, the one case where ScreenIsReadable looks at xwayland.
        if (readability == Readability::kAsk) {
            xwayland = IsXWayland(opened.get(), root);
            if (xwayland) {
                qCInfo(lcScreenGrab) << "XWayland: the screen holds no picture of the window";
            }
        }
        if (format.kind == PixelFormat::Kind::kUnknown) {
            qCInfo(lcScreenGrab) << "root visual is not true colour; the screen reads black";
        }

        // Rebuilt for each connection, best first: descriptor, then System V. kSystemVOrPlain
        // offers only System V, and kPlainOnly leaves the list empty, so Read always uses
        // GetImage.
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

    // False when the geometry request gets no answer, for instance on a broken connection; Grab
    // then fails.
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
        // xcb allocates each event and leaves freeing it to the caller; the queued errors are
        // discarded unread, so the queue does not grow from tick to tick.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) {
            std::free(event);
        }
    }

    enum class ReadResult { kRead, kOutsideScreen, kFailed };

    // The segment covers the whole bitmap, not just `part`. For 800 × 600 at 32 bits per pixel and
    // 32-bit padding that is 3200 × 600 = 1,920,000 bytes, and it is reused while the asked size
    // stays the same. Refused kinds are dropped one by one. If a refusal broke the connection, the
    // read stops with kFailed and Grab reconnects next time.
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
        // Reached when every kind was refused; the list is now empty, so later reads skip shared
        // memory.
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
        // Trusted only when the reply covers part.height rows of `stride` bytes. The plane mask
        // ~0u asks for every plane.
        if (reply && reply->size >= stride * static_cast<std::size_t>(part.height)) {
            pixels = segment.data();
            used_shared_memory = true;
            return ReadResult::kRead;
        }
        // Keeps the segment and its kinds, so the retry after a size refresh can still use them.
        if (error && error->error_code == kBadMatch) {
            return ReadResult::kOutsideScreen;
        }
        qCInfo(lcScreenGrab) << "shared memory read failed; reading with GetImage";
        // Any other failure gives up shared memory on this connection, and Read falls back to
        // GetImage.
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
        // The data must cover every row at the part's stride; a shorter reply is treated as a
        // failure.
        const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
        if (length < stride * static_cast<std::size_t>(part.height)) {
            return ReadResult::kFailed;
        }
        pixels = xcb_get_image_data(reply.get());
        // Moved, not dropped, because `pixels` points into this reply's data.
        plain_reply = std::move(reply);
        return ReadResult::kRead;
    }

    ReadResult Read(const Rect& part) {
        // Both paths read rows at this stride. At 24 bits per pixel with 32-bit padding, width 101
        // gives 2424 bits, padded to 2432, which is 304 bytes.
        stride = format.Stride(part.width);
        if (!segment_kinds.empty()) {
            const ReadResult result = ReadSharedMemory(part);
            // A shared read that read the part or found it outside the screen is final. So is
            // kFailed on a dead connection, since GetImage would fail too. Only kFailed on a live
            // connection falls through to GetImage.
            if (result != ReadResult::kFailed || !Connected()) {
                return result;
            }
        }
        return ReadPlain(part);
    }

    // State is reset first, so a failed grab leaves `pixels` null and ConvertInto writes black. A
    // zero or negative size succeeds without touching the server.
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
        // Connected, but the pixels cannot be decoded; the bitmap reads black and the grab counts
        // as failed.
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
        // A read that finds the part outside the screen refreshes the size and clips once more.
        // Example: the screen shrank from 1920 to 1280 wide and the rectangle starts at x 1500;
        // after the refresh the part is empty, so Grab returns true with a black bitmap. A second
        // outside-screen result ends in failure.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Rect part = Intersect(wanted, screen);
            if (part.empty()) {
                return true;
            }
            const ReadResult result = Read(part);
            if (result == ReadResult::kRead) {
                // `area` is in bitmap coordinates: asking for (-10, 0, 100, 50) reads part (0, 0,
                // 90, 50), so area is (10, 0, 90, 50).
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

    // Four cases. When both sides are B, G, R, X, each pixel is a 4-byte copy. Otherwise the
    // masked converters handle other server formats, and the converter chosen at start turns B, G,
    // R, X into RGB.
    void ConvertRow(const uint8_t* in, uint8_t* out, int count, Frame::Layout layout) const {
        const bool bgrx = format.kind == PixelFormat::Kind::kBgrx32;
        if (layout == Frame::Layout::kBgrx && bgrx) {
            std::memcpy(out, in, static_cast<std::size_t>(count) * 4);
        } else if (layout == Frame::Layout::kBgrx) {
            MaskedToBgrx(format, in, out, count);
        } else if (bgrx) {
            bgrx_converter(in, out, count);
        } else {
            MaskedToRgb(format, in, out, count);
        }
    }

    // `visible` is the read area clipped to the frame, which may be smaller or larger than the
    // bitmap. Every byte of each row is written (black left, converted middle, black right), so a
    // reused frame needs no clearing first. Counting happens only for a previous frame of the same
    // shape.
    uint32_t ConvertInto(Frame& frame, const Frame* previous) const {
        const int frame_width = frame.width();
        const int frame_height = frame.height();
        const std::size_t row_bytes = frame.row_bytes();
        const auto out_pixel = static_cast<std::size_t>(frame.bytes_per_pixel());
        const bool counting = previous != nullptr && previous->SameShape(frame);
        const RowCount count_row = RowCountFor(frame.layout());
        const Rect visible =
            pixels != nullptr ? Intersect(area, {0, 0, frame_width, frame_height}) : Rect{};
        const std::size_t in_pixel = format.BytesPerPixel();

        uint32_t count = 0;
        // Frame rows go bottom-up, so the screen image is walked backwards by rows; the row
        // read next is fetched ahead, which the hardware prefetcher does not guess at a jump.
        for (int r = 0; r < frame_height; ++r) {
            // With frame_height 4, r = 0 writes picture row 3. Rows are read bottom to top, so the
            // prefetch at in − stride fetches row y − 1, done only while that row lies in the read
            // area.
            const int y = frame_height - 1 - r;  // picture row, from the top
            uint8_t* out = frame.row(r);
            if (y < visible.top || y >= visible.bottom()) {
                std::memset(out, 0, row_bytes);
            } else {
                // The row is y − area.top within the read pixels, and the column offset is
                // visible.left − area.left, which is zero unless the frame cuts the bitmap on the
                // left.
                const uint8_t* in = pixels + static_cast<std::size_t>(y - area.top) * stride +
                                    static_cast<std::size_t>(visible.left - area.left) * in_pixel;
                if (y > visible.top) {
                    PrefetchRow(in - stride, static_cast<std::size_t>(visible.width) * in_pixel);
                }
                const auto left = static_cast<std::size_t>(visible.left);
                const auto right = static_cast<std::size_t>(visible.right());
                std::memset(out, 0, left * out_pixel);
                ConvertRow(in, out + left * out_pixel, visible.width, frame.layout());
                std::memset(out + right * out_pixel, 0,
                            (static_cast<std::size_t>(frame_width) - right) * out_pixel);
            }
            // Compared right after writing, while the row is still in the cache.
            if (counting) {
                count += count_row(out, previous->row(r), row_bytes);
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
    // A failed connect is not reported here; each Grab tries again.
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

// An explicit answer overrides the server's. Under kAsk the answer is !xwayland, which stays true
// if no connect ever reached the check.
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

// Follows the format learned at the last connect; before any, the format is unknown and RGB is
// returned.
Frame::Layout ScreenGrabber::NativeLayout() const {
    return impl_->format.kind == PixelFormat::Kind::kBgrx32 ? Frame::Layout::kBgrx
                                                            : Frame::Layout::kRgb;
}

uint32_t ScreenGrabber::ConvertInto(Frame& frame, const Frame* previous) const {
    return impl_->ConvertInto(frame, previous);
}

namespace {

int ToDevice(double logical, double scale) {
    constexpr double kMax = std::numeric_limits<int>::max();
    // Clamped before the cast so a huge product stays within int: 2e9 × 2 gives INT_MAX.
    // std::round rounds halves away from zero.
    return static_cast<int>(std::clamp(std::round(logical * scale), -kMax, kMax));
}

// A zero, negative, NaN or infinite scale is taken as 1.
double UsableScale(double scale) { return scale > 0.0 && std::isfinite(scale) ? scale : 1.0; }

}  // namespace

int DevicePixels(int logical, double scale) {
    // Negatives count as 0; 101 at scale 1.5 rounds 151.5 up to 152.
    return ToDevice(std::max(logical, 0), UsableScale(scale));
}

bool GrabScreenRect(ScreenGrabber& bitmap, int left, int top, int width, int height, double scale) {
    scale = UsableScale(scale);
    // Both edges are rounded, not the size, so neighbouring rectangles neither overlap nor gap.
    const int device_left = ToDevice(left, scale);
    const int device_top = ToDevice(top, scale);
    // The sums are formed in double, so left + width cannot overflow int. Example at scale 1.5:
    // rectangle (0, 1 wide) spans 0..2, and rectangle (1, 1 wide) spans round(1.5) = 2..round(3.0)
    // = 3. They meet at 2, although their widths differ.
    const int device_right = ToDevice(static_cast<double>(left) + std::max(width, 0), scale);
    const int device_bottom = ToDevice(static_cast<double>(top) + std::max(height, 0), scale);
    return bitmap.Grab(device_left, device_top, device_right - device_left,
                       device_bottom - device_top);
}

// Counts nothing; the frame has the asked size, black beyond the bitmap.
Frame GetBitmapPixels(const ScreenGrabber& bitmap, int width, int height, Frame::Layout layout) {
    Frame frame(width, height, layout);
    bitmap.ConvertInto(frame, nullptr);
    return frame;
}

CountedFrame GetBitmapPixelsCounted(const ScreenGrabber& bitmap, int width, int height,
                                    const Frame* previous, Frame reuse) {
    // Uses the native layout, so the usual 32-bit root is copied rather than reordered.
    // changed_samples stays 0 when `previous` is null or differently shaped.
    CountedFrame result{Frame::Reusing(std::move(reuse), width, height, bitmap.NativeLayout()), 0};
    result.changed_samples = bitmap.ConvertInto(result.frame, previous);
    return result;
}

}  // namespace motion
