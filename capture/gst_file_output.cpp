#include "capture/gst_file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/run_within.h"
#include "capture/gst_elements.h"
#include "capture/gst_graph_format.h"
#include "capture/gst_input_timeline.h"

namespace capture {

namespace {

constexpr int kJpegQuality = 85;
constexpr int kFallbackFps = 30;
// In front of the encoder, raw: what the encoder may fall behind by before the oldest goes.
constexpr guint64 kInputQueueTime = 2 * GST_SECOND;
constexpr guint kInputQueueBytes = 64u << 20;
// After the encoder, compressed: more than the stall limit, so a slow disk loses nothing.
constexpr guint64 kStoreQueueTime = 10 * GST_SECOND;
constexpr guint kStoreQueueBytes = 256u << 20;
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
// Timestamps of sound further than this from its sample count are taken at their word.
constexpr guint64 kSoundTolerance = 10 * GST_MSECOND;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ElementHandle InputQueue(const std::string& name, bool leaky) {
    ElementHandle queue = MakeElement("queue", name.c_str());
    if (queue)
        g_object_set(queue.get(), "leaky", leaky ? 2 /* downstream */ : 0, "max-size-buffers", 0u,
                     "max-size-bytes", kInputQueueBytes, "max-size-time", kInputQueueTime, nullptr);
    return queue;
}

ElementHandle StoreQueue(const std::string& name) {
    ElementHandle queue = MakeElement("queue", name.c_str());
    if (queue)
        g_object_set(queue.get(), "max-size-buffers", 0u, "max-size-bytes", kStoreQueueBytes,
                     "max-size-time", kStoreQueueTime, nullptr);
    return queue;
}

struct EndOfStreamWait {
    std::mutex mutex;
    std::condition_variable arrived;
    bool seen = false;
};

GstPadProbeReturn OnWriterEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
        auto* wait = static_cast<EndOfStreamWait*>(data);
        std::lock_guard lock(wait->mutex);
        wait->seen = true;
        wait->arrived.notify_all();
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnWriterData(GstPad*, GstPadProbeInfo*, gpointer data) {
    static_cast<std::atomic<std::int64_t>*>(data)->store(NowNs(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// End-of-stream into each pad, each from a thread of its own: one may be held inside the
// multiplexer until another ends, or by a writer that never returns. The threads keep their pads.
void EndAll(const std::vector<PadHandle>& pads) {
    for (const PadHandle& pad : pads)
        std::thread([pad] { gst_pad_send_event(pad.get(), gst_event_new_eos()); }).detach();
}

}  // namespace

bool SetNullWithin(ElementHandle element, std::chrono::milliseconds bound,
                   std::shared_ptr<void> keep) {
    auto set_null = [element = std::move(element), keep = std::move(keep)]() mutable {
        gst_element_set_state(element.get(), GST_STATE_NULL);
        element.Reset();
        keep.reset();
        return true;
    };
    return base::RunWithin(bound, std::move(set_null)).has_value();
}

GstFileOutput::GstFileOutput(GstElement* pipeline, std::string path)
    : pipeline_(pipeline), path_(std::move(path)) {}

std::unique_ptr<GstFileOutput> GstFileOutput::Create(GstElement* pipeline, std::string path) {
    std::unique_ptr<GstFileOutput> output(new GstFileOutput(pipeline, std::move(path)));
    output->bin_ = MakeElement("bin", "file-output");
    output->mux_ = MakeElement("avimux", "file-mux");
    output->sink_ = MakeElement("fdsink", "file-sink");
    if (!output->bin_ || !output->mux_ || !output->sink_) return nullptr;
    // The file is whole only once the multiplexer has seen the end; the writer never waits for
    // a first buffer before the pipeline may play.
    g_object_set(output->sink_.get(), "async", FALSE, "sync", FALSE, nullptr);
    GstBin* bin = GST_BIN(output->bin_.get());
    if (!gst_bin_add(bin, output->mux_.get()) || !gst_bin_add(bin, output->sink_.get()) ||
        !gst_element_link(output->mux_.get(), output->sink_.get()) ||
        !gst_bin_add(GST_BIN(pipeline), output->bin_.get())) {
        return nullptr;
    }
    PadHandle sink_pad = PadHandle::Adopt(gst_element_get_static_pad(output->sink_.get(), "sink"));
    gst_pad_add_probe(sink_pad.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM),
                      &OnWriterData, &output->last_write_ns_, nullptr);
    return output;
}

GstFileOutput::~GstFileOutput() {
    StopWatching();
    // Still inside a pipeline that is being stopped: the writer may use the descriptor until the
    // pipeline's NULL, which the graph completes (or hands on with this object) first.
}

HRESULT GstFileOutput::SetDescriptor(int fd) {
    if (prepared_) return E_UNEXPECTED;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return E_INVALIDARG;
    fd_.reset(copy);
    return S_OK;
}

// AVI keeps no timestamps, only counts: the video is held at the fixed rate of its caps (frames
// missing in low light are repeated) and the sound is made continuous, both from the start of
// the stream, so the two keep step in the file.
GstPad* GstFileOutput::AddInput(MediaType type, const std::optional<VideoFormat>& format, Head head,
                                std::optional<GstClockTime> origin) {
    if (prepared_) return nullptr;
    const bool video = type == MediaType::Video;
    const std::string stem =
        std::string("file-") + (video ? "video" : "audio") + std::to_string(inputs_.size());
    const auto name = [&stem](const char* role) { return stem + "-" + role; };

    std::vector<ElementHandle> chain = {InputQueue(name("queue"), head == Head::Leaky)};
    GstClockTime frame = 0;
    ElementHandle rate;
    if (video) {
        const bool jpeg = format && IsJpeg(*format);
        int fps_n = kFallbackFps;
        int fps_d = 1;
        if (format && format->fps_numerator > 0 && format->fps_denominator > 0) {
            fps_n = format->fps_numerator;
            fps_d = format->fps_denominator;
        }
        frame = gst_util_uint64_scale_int(GST_SECOND, fps_d, fps_n);
        rate = MakeElement("videorate", name("rate").c_str());
        chain.push_back(rate);
        chain.push_back(MakeCapsfilter(
            CapsHandle::Adopt(gst_caps_new_simple(jpeg ? "image/jpeg" : "video/x-raw", "framerate",
                                                  GST_TYPE_FRACTION, fps_n, fps_d, nullptr)),
            name("rate-caps").c_str()));
        if (!jpeg) {
            // Left free, the encoder takes the preview's BGRx and writes RGB JPEG.
            chain.push_back(MakeElement("videoconvert", name("convert").c_str()));
            chain.push_back(
                MakeCapsfilter(CapsHandle::Adopt(gst_caps_new_simple(
                                   "video/x-raw", "format", G_TYPE_STRING, "I420", nullptr)),
                               name("format").c_str()));
            ElementHandle encoder = MakeElement("jpegenc", name("encoder").c_str());
            if (encoder) g_object_set(encoder.get(), "quality", kJpegQuality, nullptr);
            chain.push_back(encoder);
        }
        // Camera JPEG carries its size and rate in the caps and is stored as it comes.
    } else {
        chain.push_back(MakeElement("audioconvert", name("convert").c_str()));
        chain.push_back(
            MakeCapsfilter(CapsHandle::Adopt(gst_caps_new_simple("audio/x-raw", "format",
                                                                 G_TYPE_STRING, "S16LE", nullptr)),
                           name("format").c_str()));
        rate = MakeElement("audiorate", name("rate").c_str());
        // A file keeps no timestamps: every gap the rate element leaves unfilled (under 40 ms by
        // default) puts the sound that much ahead of the picture from there on.
        if (rate) g_object_set(rate.get(), "tolerance", kSoundTolerance, nullptr);
        chain.push_back(rate);
    }
    chain.push_back(StoreQueue(name("store")));
    for (const ElementHandle& e : chain)
        if (!e) return nullptr;

    GstBin* bin = GST_BIN(bin_.get());
    const auto remove_all = [&] {
        for (const ElementHandle& e : chain)
            if (GST_OBJECT_PARENT(e.get()) == GST_OBJECT(bin)) gst_bin_remove(bin, e.get());
    };
    for (const ElementHandle& e : chain) {
        if (!gst_bin_add(bin, e.get())) {
            remove_all();
            return nullptr;
        }
    }
    bool linked = true;
    for (std::size_t i = 1; linked && i < chain.size(); ++i)
        linked = gst_element_link(chain[i - 1].get(), chain[i].get());
    PadHandle mux_pad = PadHandle::Adopt(
        gst_element_request_pad_simple(mux_.get(), video ? "video_%u" : "audio_%u"));
    PadHandle store_src = PadHandle::Adopt(gst_element_get_static_pad(chain.back().get(), "src"));
    linked = linked && mux_pad && store_src &&
             gst_pad_link(store_src.get(), mux_pad.get()) == GST_PAD_LINK_OK;
    PadHandle first = PadHandle::Adopt(gst_element_get_static_pad(chain.front().get(), "sink"));
    GstPad* ghost = linked && first ? gst_ghost_pad_new(stem.c_str(), first.get()) : nullptr;
    if (!ghost || !gst_element_add_pad(bin_.get(), ghost)) {
        if (ghost) gst_object_unref(ghost);
        if (mux_pad) gst_element_release_request_pad(mux_.get(), mux_pad.get());
        remove_all();
        return nullptr;
    }
    // Added to the bin while stopped; they follow its state from here.
    for (const ElementHandle& e : chain) gst_element_sync_state_with_parent(e.get());
    inputs_.push_back(Input{PadHandle::Share(ghost), std::move(mux_pad), chain.front(),
                            chain.back(), std::move(rate),
                            GstInputTimeline::Watch(ghost, !video, frame, origin, end_signal_)});
    return ghost;
}

HRESULT GstFileOutput::Prepare() {
    if (prepared_) return S_OK;
    if (!fd_) {
        // No descriptor given: the path is made here, never followed through a link.
        int fd;
        do {
            fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return E_FAIL;
        fd_.reset(fd);
    }
    g_object_set(sink_.get(), "fd", fd_.get(), nullptr);
    prepared_ = true;
    last_write_ns_.store(NowNs(), std::memory_order_relaxed);
    {
        std::lock_guard lock(watch_mutex_);
        watching_ = true;
    }
    watcher_ = std::thread([this] { Watch(); });
    return S_OK;
}

// The writer is stalled when data waits in front of the multiplexer and it has taken nothing
// for longer than the limit. Told once, on the bus.
void GstFileOutput::Watch() {
    std::unique_lock lock(watch_mutex_);
    while (watching_) {
        watch_wake_.wait_for(lock, kWatchInterval);
        if (!watching_) break;
        GstHandle<GstClock> clock = GstHandle<GstClock>::Adopt(gst_element_get_clock(bin_.get()));
        if (clock) {
            const GstClockTime clock_now = gst_clock_get_time(clock.get());
            const GstClockTime base = gst_element_get_base_time(bin_.get());
            const auto limit =
                static_cast<GstClockTime>(std::chrono::nanoseconds(kSoundGapLimit).count());
            for (const Input& input : inputs_) {
                GstInputTimeline& timeline = *input.timeline;
                const GstClockTime origin = timeline.Origin(base);
                const GstClockTime now = clock_now > origin ? clock_now - origin : 0;
                const GstClockTime data_end = timeline.data_end();
                if (!timeline.sound() || !GST_CLOCK_TIME_IS_VALID(data_end) ||
                    now < data_end + limit || GST_PAD_IS_EOS(input.pad.get()))
                    continue;
                if (timeline.FirstGap())
                    qCInfo(lcGraph) << "no sound from" << GST_PAD_NAME(input.pad.get()) << "for"
                                    << (now - data_end) / 1e6 << "ms: silence written in its place";
                // Pushed with the lock let go: Complete must never wait for it.
                lock.unlock();
                timeline.FillSilence(now - limit / 2, input.head.get(), kInputQueueTime / 2);
                lock.lock();
                if (!watching_) return;
            }
        }
        const auto idle =
            std::chrono::nanoseconds(NowNs() - last_write_ns_.load(std::memory_order_relaxed));
        if (idle < kStallLimit) continue;
        bool waiting = false;
        for (const Input& input : inputs_) {
            guint level = 0;
            g_object_get(input.store.get(), "current-level-buffers", &level, nullptr);
            waiting = waiting || level > 0;
        }
        if (!waiting) continue;
        stalled_ = true;
        gst_element_post_message(bin_.get(),
                                 gst_message_new_element(GST_OBJECT(bin_.get()),
                                                         gst_structure_new_empty(kStalledMessage)));
        break;
    }
}

void GstFileOutput::StopWatching() {
    {
        std::lock_guard lock(watch_mutex_);
        watching_ = false;
    }
    watch_wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

bool GstFileOutput::Contains(GstObject* object) const {
    return object && (object == GST_OBJECT(bin_.get()) ||
                      gst_object_has_as_ancestor(object, GST_OBJECT(bin_.get())));
}

bool GstFileOutput::IsWriter(GstObject* object) const { return object == GST_OBJECT(sink_.get()); }

void GstFileOutput::EndInputsNow() {
    GstHandle<GstClock> clock = GstHandle<GstClock>::Adopt(gst_element_get_clock(bin_.get()));
    if (!clock) return;
    const GstClockTime now = gst_clock_get_time(clock.get());
    const GstClockTime base = gst_element_get_base_time(bin_.get());
    for (const Input& input : inputs_) {
        const GstClockTime origin = input.timeline->Origin(base);
        input.timeline->SetEnd(now > origin ? now - origin : 0);
    }
    std::unique_lock lock(end_signal_->mutex);
    const bool all = end_signal_->changed.wait_for(lock, kCatchUpTimeout, [this] {
        for (const Input& input : inputs_)
            if (!input.timeline->reached()) return false;
        return true;
    });
    lock.unlock();
    if (!all) qCDebug(lcGraph) << "a file input did not catch up with the end in time";

    // The picture ends on its frame grid, at the slot nearest to the end of its last picture;
    // the sound is brought to the same moment, in silence where the microphone has none (it
    // has fallen silent, or handed over its last samples before the end).
    GstClockTime picture_end = 0;  // on the clock
    for (const Input& input : inputs_) {
        const GstInputTimeline& timeline = *input.timeline;
        const GstClockTime frame = timeline.frame();
        if (timeline.sound() || frame == 0 || !GST_CLOCK_TIME_IS_VALID(timeline.data_end()))
            continue;
        const GstClockTime frames = (timeline.data_end() + frame / 2) / frame;
        picture_end = std::max(picture_end, timeline.Origin(base) + frames * frame);
    }
    for (const Input& input : inputs_) {
        GstInputTimeline& timeline = *input.timeline;
        if (!timeline.sound()) continue;
        const GstClockTime origin = timeline.Origin(base);
        const GstClockTime until = picture_end > origin ? picture_end - origin : timeline.end();
        timeline.FillSilence(until, input.head.get(), kInputQueueTime / 2);
    }
}

// Every input is first given the same end, the moment Complete is called, and time to bring
// what was captured before it (a sound source hands its last samples over late; ended at once,
// its stream would come out shorter than the picture by that much).
// End-of-stream goes into each input at its head, so what its queues hold is still written, and
// the sources play no part: it arrives even when a source has failed. Inputs that do not pass it
// on in time have the multiplexer's inputs ended directly: the file is then complete but cut.
// Nothing is taken off the bus meanwhile.
FileCompletion GstFileOutput::Complete() {
    StopWatching();
    GstState state = GST_STATE_NULL;
    gst_element_get_state(sink_.get(), &state, nullptr, 0);
    // Short of PLAYING nothing was written.
    if (!prepared_ || set_aside_ || state != GST_STATE_PLAYING || inputs_.empty())
        return FileCompletion::NotStarted;
    // A writer that failed or stalled will not pass end-of-stream on.
    if (failed_ || stalled_) return FileCompletion::Unfinished;

    EndOfStreamWait wait;
    PadHandle sink_pad = PadHandle::Adopt(gst_element_get_static_pad(sink_.get(), "sink"));
    const gulong probe = gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                                           &OnWriterEvent, &wait, nullptr);
    const auto arrived = [&wait](auto timeout) {
        std::unique_lock lock(wait.mutex);
        return wait.arrived.wait_for(lock, timeout, [&] { return wait.seen; });
    };
    EndInputsNow();
    std::vector<PadHandle> heads;
    std::vector<PadHandle> mux_pads;
    for (const Input& input : inputs_) {
        heads.push_back(input.pad);
        mux_pads.push_back(input.mux_pad);
    }
    EndAll(heads);
    FileCompletion completion = FileCompletion::Completed;
    if (!arrived(kDrainTimeout)) {
        qCDebug(lcGraph) << "file inputs did not drain in time";
        EndAll(mux_pads);
        completion = arrived(kFinishTimeout) ? FileCompletion::Cut : FileCompletion::Unfinished;
    }
    gst_pad_remove_probe(sink_pad.get(), probe);
    // A write that failed while the index went out also ends in end-of-stream.
    if (failed_) completion = FileCompletion::Unfinished;
    qCDebug(lcGraph) << "file completion:" << static_cast<int>(completion);
    for (const Input& input : inputs_) {
        if (!input.rate || !lcGraph().isDebugEnabled()) continue;
        const bool video = !input.timeline->sound();
        guint64 in = 0, out = 0, added = 0, dropped = 0;
        g_object_get(input.rate.get(), "in", &in, "out", &out, video ? "duplicate" : "add", &added,
                     "drop", &dropped, nullptr);
        qCDebug(lcGraph) << GST_OBJECT_NAME(input.rate.get()) << "in" << in << "out" << out
                         << "added" << added << "dropped" << dropped;
    }
    return completion;
}

void GstFileOutput::SetAside() {
    if (set_aside_) return;
    set_aside_ = true;
    StopWatching();
    for (const Input& input : inputs_) {
        PadHandle peer = PadHandle::Adopt(gst_pad_get_peer(input.pad.get()));
        ElementHandle source =
            peer ? ElementHandle::Adopt(gst_pad_get_parent_element(peer.get())) : ElementHandle();
        if (!source) continue;
        GstPadTemplate* from = GST_PAD_PAD_TEMPLATE(peer.get());
        if (from && GST_PAD_TEMPLATE_PRESENCE(from) == GST_PAD_REQUEST)
            gst_element_release_request_pad(source.get(), peer.get());
        else
            gst_pad_unlink(peer.get(), input.pad.get());
    }
    // Whatever the writer still writes goes nowhere: the file keeps what it holds now.
    if (fd_) {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            ::dup3(null_fd, fd_.get(), O_CLOEXEC);
            ::close(null_fd);
        }
    }
    ElementHandle bin = bin_;
    gst_bin_remove(GST_BIN(pipeline_), bin.get());
    // The descriptor is closed only once the writer is stopped, so its number is never reused
    // under it.
    auto fd = std::make_shared<base::UniqueFd>(std::move(fd_));
    if (!SetNullWithin(std::move(bin), std::chrono::milliseconds(0), fd))
        qCDebug(lcGraph) << "file output set aside while it stops";
}

}  // namespace capture
