// Where the motion monitor's picture of the preview area comes from: the screen, where it holds
// our window, else the preview's own video (rootless XWayland, where the root window holds no
// picture of it). The window asks this one place when it builds a graph and on every tick.
#pragma once

#include <QRect>

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/dshow.h"
#include "motion/frame.h"
#include "motion/screen_grab.h"

namespace motion {

// A graph's pictures count once it has shown them this long: before, the panel has gone blank
// and filled again, and a camera just opened is still adjusting its exposure.
inline constexpr std::int64_t kSettleMs = 1000;

// What the graph's preview gives the monitor: pictures worth comparing (shown for kSettleMs
// since the graph last started running), none yet, or none that will come (no graph, a build
// that failed, no camera in it, a camera that failed).
enum class GraphPictures { kSettled, kSettling, kNone };
GraphPictures PicturesOf(IGraphBuilder* graph);

class FrameSource {
  public:
    // kAsk: the X server is asked whether its screen shows our window.
    explicit FrameSource(ScreenGrabber::Readability readability = ScreenGrabber::Readability::kAsk);
    ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    bool ReadsScreen();

    // Before the graph runs: where the preview's video is read, asks the graph for pictures of
    // the area's size. `area` in Qt's logical pixels; `scale`, the screen's device pixel ratio.
    void PrepareGraph(IGraphBuilder* graph, const QRect& area, double scale);

    // The picture of the area, with CountChangedSamples against `previous`. None while the graph
    // has not shown pictures for kSettleMs: there is nothing yet worth comparing. Where no
    // picture will come, the screen is read, whatever is drawn over the area.
    std::optional<CountedFrame> Take(IGraphBuilder* graph, const QRect& area, double scale,
                                     const Frame* previous);

    // A frame the monitor no longer compares with: the next Take writes its picture into this
    // buffer where the size stays, instead of a new one ten times a second.
    void Recycle(Frame frame) { spare_ = std::move(frame); }

  private:
    ScreenGrabber& Screen();

    ScreenGrabber::Readability readability_;
    std::unique_ptr<ScreenGrabber> screen_;  // opened at first use
    Frame spare_;
};

}  // namespace motion
