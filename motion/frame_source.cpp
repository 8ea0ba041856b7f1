/*
 * Picks the source of each tick's picture and counts its change against the previous one. Take
 * first asks the graph whether its preview has settled, and returns nothing while it is settling.
 * Once it has settled, and where the screen cannot be read and the graph offers a frame tap, the
 * tap's latest frame is copied. In every other case the screen grabber is read. Both paths take
 * the spare frame the caller recycled, so its buffer can be reused. The grabber is created at
 * first use and kept.
 */
#include "motion/frame_source.h"

#include <cstring>
#include <utility>

#include "motion/frame_count.h"

namespace motion {

namespace {

// The preview's own picture of the area: black while the tap has none.
CountedFrame CopyPreviewFrame(IFrameTap& tap, int width, int height, const Frame* previous,
                              Frame reuse) {
    // The frame takes the area's device-pixel size, and reuses the spare buffer when its shape
    // matches.
    CountedFrame counted{Frame::Reusing(std::move(reuse), width, height), 0};
    Frame& frame = counted.frame;
    const HRESULT hr = tap.CopyLatestFrame(frame.data(), frame.width(), frame.height());
    // The screen's scale changed since the graph was built: pictures of the new size follow.
    if (hr == E_INVALIDARG) tap.SetTapSize(frame.width(), frame.height());
    // On any other failure the frame is made black, so no pixels left from a reused buffer are
    // compared. An all-zero frame has no sample that rose above the previous one.
    if (hr != S_OK && !frame.empty()) std::memset(frame.data(), 0, frame.byte_size());
    counted.changed_samples = CountChangedSamples(frame, previous, frame.pixel_count());
    return counted;
}

}  // namespace

GraphPictures PicturesOf(IGraphBuilder* graph) {
    ComPtr<IPreviewShown> shown;
    // No graph, or no shown-time interface, means no pictures will come.
    if (!graph || FAILED(QueryInterface(graph, shown))) return GraphPictures::kNone;
    std::int64_t shown_ms = 0;
    const HRESULT hr = shown->GetShownTime(shown_ms);
    if (FAILED(hr)) return GraphPictures::kNone;
    // Only S_OK with at least kSettleMs counts as settled. For example, 999 ms is still settling
    // and 1000 ms is settled; any other success code also counts as settling.
    return hr == S_OK && shown_ms >= kSettleMs ? GraphPictures::kSettled : GraphPictures::kSettling;
}

FrameSource::FrameSource(ScreenGrabber::Readability readability) : readability_(readability) {}

FrameSource::~FrameSource() = default;

ScreenGrabber& FrameSource::Screen() {
    if (!screen_)
        screen_ =
            std::make_unique<ScreenGrabber>(ScreenGrabber::Transport::kAuto, nullptr, readability_);
    return *screen_;
}

bool FrameSource::ReadsScreen() {
    // A fixed readability answers without opening the grabber; only kAsk opens it and asks the
    // server.
    if (readability_ != ScreenGrabber::Readability::kAsk)
        return readability_ == ScreenGrabber::Readability::kReadable;
    return Screen().ScreenIsReadable();
}

void FrameSource::PrepareGraph(IGraphBuilder* graph, const QRect& area, double scale) {
    // When the screen is read, the tap's size is never used, so it is left as it is.
    if (ReadsScreen()) return;
    ComPtr<IFrameTap> tap;
    if (SUCCEEDED(QueryInterface(graph, tap)))
        tap->SetTapSize(DevicePixels(area.width(), scale), DevicePixels(area.height(), scale));
}

std::optional<CountedFrame> FrameSource::Take(IGraphBuilder* graph, const QRect& area, double scale,
                                              const Frame* previous) {
    const GraphPictures pictures = PicturesOf(graph);
    if (pictures == GraphPictures::kSettling) return std::nullopt;
    ComPtr<IFrameTap> tap;
    if (pictures == GraphPictures::kSettled && !ReadsScreen() &&
        SUCCEEDED(QueryInterface(graph, tap)))
        return CopyPreviewFrame(*tap, DevicePixels(area.width(), scale),
                                DevicePixels(area.height(), scale), previous,
                                std::exchange(spare_, Frame()));
    ScreenGrabber& screen = Screen();
    // The grab uses logical coordinates plus the scale, and the pixels are then read at the
    // grabber's own width and height.
    GrabScreenRect(screen, area.x(), area.y(), area.width(), area.height(), scale);
    return GetBitmapPixelsCounted(screen, screen.width(), screen.height(), previous,
                                  std::exchange(spare_, Frame()));
}

}  // namespace motion
