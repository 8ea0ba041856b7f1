#pragma once

#include <cstdint>
#include <memory>

#include "motion/frame.h"

namespace motion {

// The "bitmap" of the motion monitor: the last rectangle read from the X11 root window, held in
// the X server's pixel format until it is converted into a Frame.
//
// It holds its own X connection and, where the server shares memory with us (MIT-SHM), one
// shared segment that is kept from tick to tick and remade only when the size asked for
// changes. Servers that refuse it (remote displays, containers with their own IPC namespace)
// are read with plain GetImage requests.
class ScreenGrabber {
  public:
    enum class Transport {
        kAuto,            // shared memory (passed as a descriptor, else System V), else GetImage
        kSystemVOrPlain,  // System V shared memory, else GetImage
        kPlainOnly,       // GetImage always
    };

    // Whether the root window shows the windows on it. Tests give the answer; the program
    // asks the server.
    enum class Readability { kAsk, kReadable, kUnreadable };

    // display_name: an X display such as ":0"; null takes $DISPLAY. The connection is opened
    // here and, when it breaks, opened again by the next Grab.
    explicit ScreenGrabber(Transport transport = Transport::kAuto,
                           const char* display_name = nullptr,
                           Readability readability = Readability::kAsk);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // Reads width × height screen pixels at (left, top), in device pixels. What lies outside the
    // screen reads black; so does everything when the screen cannot be read, which returns false.
    bool Grab(int left, int top, int width, int height);

    // Size of the last Grab, in device pixels.
    int width() const;
    int height() const;

    bool Connected() const;
    // False on XWayland: there (rootless, as on Wayland desktops) the root window holds no
    // picture of our window. A server that cannot be reached says nothing against reading it.
    bool ScreenIsReadable() const;
    // Whether the last Grab went through the shared segment.
    bool UsedSharedMemory() const;

    // The frame layout that holds the screen's pixels as they are (B, G, R, X on the usual 24-bit
    // root), so that they are copied, not reordered; RGB for every other format.
    Frame::Layout NativeLayout() const;

    // Writes the bitmap into `frame` (any size and layout: its top-left part, black beyond the
    // bitmap)
    // and, when `previous` is a frame of the same size, returns CountChangedSamples(frame,
    // previous) counted row by row while each row is still in the cache. Returns 0 otherwise.
    uint32_t ConvertInto(Frame& frame, const Frame* previous) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Fills the bitmap with the screen rectangle given in Qt's logical pixels; scale is the screen's
// device pixel ratio. The bitmap then holds round(scale × size) device pixels; false when the
// screen could not be read (the bitmap reads black).
bool GrabScreenRect(ScreenGrabber& bitmap, int left, int top, int width, int height,
                    double scale = 1.0);

// A length in Qt's logical pixels in device pixels, rounded as GrabScreenRect rounds a rectangle
// at the origin.
int DevicePixels(int logical, double scale);

// A new frame of width × height pixels from the bitmap, rows bottom-up; packed red, green, blue
// unless another layout is asked for.
Frame GetBitmapPixels(const ScreenGrabber& bitmap, int width, int height,
                      Frame::Layout layout = Frame::Layout::kRgb);

// GetBitmapPixels in the bitmap's NativeLayout() and CountChangedSamples(frame, previous,
// width × height) in one pass: the motion monitor's tick, which keeps the frame only to compare
// the next one with. `reuse`, a frame no longer needed, holds the picture when it has the size
// and layout asked for (every byte is written), so that a tick need not allocate and fault in a
// new buffer.
struct CountedFrame {
    Frame frame;
    uint32_t changed_samples = 0;
};
CountedFrame GetBitmapPixelsCounted(const ScreenGrabber& bitmap, int width, int height,
                                    const Frame* previous, Frame reuse = {});

}  // namespace motion
