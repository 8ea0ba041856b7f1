#include "capture/output/gst_file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/run_within.h"
#include "capture/gst/gst_elements.h"
#include "capture/gst/gst_graph_format.h"
#include "capture/output/gst_input_timeline.h"

namespace capture {

namespace {

constexpr int kFallbackFps = 30;
// In front of the encoder, raw: what the encoder may fall behind by before the oldest goes.
constexpr guint64 kInputQueueTime = 2 * GST_SECOND;
constexpr guint kInputQueueBytes = 64u << 20;
// After the encoder, compressed: more than the stall limit, so a slow disk loses nothing.
constexpr guint64 kStoreQueueTime = 10 * GST_SECOND;
constexpr guint kStoreQueueBytes = 256u << 20;
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
// How long SetAside waits for the writer's descriptor to be pointed elsewhere.
constexpr auto kRedirectTimeout = std::chrono::milliseconds(100);
// Timestamps of sound further than this from its sample count are taken at their word.
constexpr guint64 kSoundTolerance = 10 * GST_MSECOND;

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ElementHandle InputQueue(const std::string& name, bool leaky, guint64 time = kInputQueueTime,
                         guint bytes = kInputQueueBytes) {
    ElementHandle queue = MakeElement("queue", name.c_str());
    if (queue)
        g_object_set(queue.get(), "leaky", leaky ? 2 /* downstream */ : 0, "max-size-buffers", 0u,
                     "max-size-bytes", bytes, "max-size-time", time, nullptr);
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

// What a probe is given: a share of what it writes into, let go by GStreamer with the probe.
// A writer held inside write(2) runs its probes again only when the disk answers, by which
// time the output that added them may be long gone.
template <typename T>
gpointer ProbeShare(std::shared_ptr<T> shared) {
    return new std::shared_ptr<T>(std::move(shared));
}

template <typename T>
void ReleaseProbeShare(gpointer data) {
    delete static_cast<std::shared_ptr<T>*>(data);
}

template <typename T>
T& Shared(gpointer data) {
    return **static_cast<std::shared_ptr<T>*>(data);
}

GstPadProbeReturn OnWriterEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
        EndOfStreamWait& wait = Shared<EndOfStreamWait>(data);
        std::lock_guard lock(wait.mutex);
        wait.seen = true;
        wait.arrived.notify_all();
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnWriterData(GstPad*, GstPadProbeInfo*, gpointer data) {
    Shared<std::atomic<std::int64_t>>(data).store(NowNs(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// The gaps a leaky head leaves where it dropped data: the gaps in time between the buffers that
// leave it, less those already between the buffers that came in (a source's own gaps, the join
// of kept seconds and live ones), since it changes no timestamps.
struct GapWatch {
    GstClockTime frame = 0;                   // for pictures without a duration
    GstClockTime next = GST_CLOCK_TIME_NONE;  // this side's streaming thread only
    bool output = false;
    std::shared_ptr<GstFileOutput::DropCount> count;
};

void NoteBuffer(GapWatch& watch, GstBuffer* buffer) {
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return;
    if (GST_CLOCK_TIME_IS_VALID(watch.next) && pts > watch.next)
        (watch.output ? watch.count->out : watch.count->in)
            .fetch_add(static_cast<std::int64_t>(pts - watch.next), std::memory_order_relaxed);
    const GstClockTime duration = GST_BUFFER_DURATION(buffer);
    watch.next = pts + (GST_CLOCK_TIME_IS_VALID(duration) ? duration : watch.frame);
}

GstPadProbeReturn OnHeadBuffers(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GapWatch& watch = Shared<GapWatch>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        NoteBuffer(watch, GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        const guint count = gst_buffer_list_length(list);
        for (guint i = 0; i < count; ++i) NoteBuffer(watch, gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
}

guint64 LevelTime(GstElement* queue) {
    guint64 level = 0;
    g_object_get(queue, "current-level-time", &level, nullptr);
    return level;
}

// The folder whose entry names the file; empty without a path.
std::string FolderOf(const std::string& path) {
    if (path.empty()) return {};
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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
    output->bin_ = MakeFileBin("file-output", output->writer_errors_);
    output->mux_ = MakeElement("avimux", "file-mux");
    output->sink_ = MakeElement("fdsink", "file-sink");
    if (!output->bin_ || !output->mux_ || !output->sink_) return nullptr;
    SetFileBinWriter(output->bin_.get(), output->sink_.get());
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
                      &OnWriterData, ProbeShare(output->last_write_ns_),
                      &ReleaseProbeShare<std::atomic<std::int64_t>>);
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

    // Sound comes in many small buffers and costs little to convert: its head queue holds what
    // the store queue of a picture input holds as well, and feeds the multiplexer from its own
    // thread, so that each buffer crosses one thread less.
    std::vector<ElementHandle> chain = {video ? InputQueue(name("queue"), head == Head::Leaky)
                                              : InputQueue(name("queue"), head == Head::Leaky,
                                                           kInputQueueTime + kStoreQueueTime,
                                                           kStoreQueueBytes)};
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
    if (video) chain.push_back(StoreQueue(name("store")));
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
    auto dropped = std::make_shared<DropCount>();
    for (const bool output : {false, true}) {
        PadHandle pad = PadHandle::Adopt(
            gst_element_get_static_pad(chain.front().get(), output ? "src" : "sink"));
        if (!pad) continue;
        auto watch = std::make_shared<GapWatch>();
        watch->frame = frame;
        watch->output = output;
        watch->count = dropped;
        gst_pad_add_probe(pad.get(),
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &OnHeadBuffers, ProbeShare(std::move(watch)),
                          &ReleaseProbeShare<GapWatch>);
    }
    inputs_.push_back(Input{PadHandle::Share(ghost), std::move(mux_pad), chain.front(),
                            video ? chain.back() : chain.front(), std::move(rate),
                            GstInputTimeline::Watch(ghost, !video, frame, origin, end_signal_),
                            std::move(dropped)});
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
    sync_ = FileSync::Start(fd_.get(), FolderOf(path_));
    if (!sync_) qCInfo(lcGraph) << "the file is not synced: its descriptor cannot be copied";
    last_write_ns_->store(NowNs(), std::memory_order_relaxed);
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
        for (const Input& input : inputs_) {
            GstInputTimeline& timeline = *input.timeline;
            // Judged by when its data last arrived: late sound is on its way, not missing.
            const GstClockTime until =
                timeline.sound() ? timeline.SilentUntil(NowNs(), kSoundGapLimit)
                                 : GST_CLOCK_TIME_NONE;
            if (!GST_CLOCK_TIME_IS_VALID(until) || GST_PAD_IS_EOS(input.pad.get())) continue;
            if (timeline.FirstGap())
                qCInfo(lcGraph) << "no sound from" << GST_PAD_NAME(input.pad.get())
                                << "for over" << kSoundGapLimit.count()
                                << "ms: silence written in its place";
            // Pushed with the lock let go: Complete must never wait for it.
            lock.unlock();
            timeline.FillSilence(until, input.head.get(), kInputQueueTime / 2);
            lock.lock();
            if (!watching_) return;
        }
        if (sync_ && sync_->error() && !sync_error_) PostSyncError(sync_->error());
        if (!behind_told_ && LostTime() > 0) {
            behind_told_ = true;
            qCInfo(lcGraph) << "the disk falls behind: the file's inputs drop data";
            gst_element_post_message(
                bin_.get(), gst_message_new_element(GST_OBJECT(bin_.get()),
                                                    gst_structure_new_empty(kBehindMessage)));
        }
        // A sync the disk does not answer holds the file as a write does.
        const bool sync_stalled = sync_ && sync_->busy() >= kStallLimit;
        const auto idle =
            std::chrono::nanoseconds(NowNs() - last_write_ns_->load(std::memory_order_relaxed));
        if (idle < kStallLimit && !sync_stalled) continue;
        bool waiting = sync_stalled;
        for (const Input& input : inputs_) {
            guint level = 0;
            g_object_get(input.store.get(), "current-level-buffers", &level, nullptr);
            waiting = waiting || level > 0;
        }
        if (!waiting) continue;
        if (sync_stalled) qCInfo(lcGraph) << "a sync of the file has waited for the disk too long";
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

void GstFileOutput::PostSyncError(int code) {
    const bool no_space = code == ENOSPC || code == EDQUOT;
    GError* error = g_error_new(GST_RESOURCE_ERROR,
                                no_space ? GST_RESOURCE_ERROR_NO_SPACE_LEFT : GST_RESOURCE_ERROR_SYNC,
                                "Error while syncing the file");
    // The system's words after the last ": ", as the writer's own errors have them.
    const std::string debug = std::string("fdatasync: ") + g_strerror(code);
    qCInfo(lcGraph) << "a sync of the file failed:" << g_strerror(code);
    sync_error_ =
        MessageHandle::Adopt(NewSyncError(GST_OBJECT(sink_.get()), error, debug.c_str()));
    g_error_free(error);
    gst_element_post_message(sink_.get(), gst_message_ref(sync_error_.get()));
}

bool GstFileOutput::Contains(GstObject* object) const {
    return object && (object == GST_OBJECT(bin_.get()) ||
                      gst_object_has_as_ancestor(object, GST_OBJECT(bin_.get())));
}

bool GstFileOutput::IsWriter(GstObject* object) const { return object == GST_OBJECT(sink_.get()); }

GstClockTime GstFileOutput::LostTime() const {
    GstClockTime dropped = 0;
    for (const Input& input : inputs_)
        dropped = std::max(dropped, input.dropped->Dropped());
    return dropped + cut_off_;
}

GstClockTime GstFileOutput::HeldTime() const {
    GstClockTime held = 0;
    for (const Input& input : inputs_) {
        const bool own_store = input.store.get() != input.head.get();
        held = std::max(held, LevelTime(input.head.get()) +
                                  (own_store ? LevelTime(input.store.get()) : 0));
    }
    return held;
}

void GstFileOutput::EndInputsNow() {
    GstHandle<GstClock> clock = GstHandle<GstClock>::Adopt(gst_element_get_clock(bin_.get()));
    if (!clock) return;
    const GstClockTime now = gst_clock_get_time(clock.get());
    const GstClockTime base = gst_element_get_base_time(bin_.get());
    for (const Input& input : inputs_) {
        const GstClockTime origin = input.timeline->Origin(base);
        input.timeline->SetEnd(now > origin ? now - origin : 0);
    }
    // A source still handing data over is waited for, however late its data comes (up to the
    // bound); one that has handed nothing over for the gap limit brings nothing more.
    const auto caught_up = [this] {
        for (const Input& input : inputs_) {
            const GstInputTimeline& timeline = *input.timeline;
            if (!timeline.reached() && !timeline.source_ended() &&
                !GST_CLOCK_TIME_IS_VALID(timeline.SilentUntil(NowNs(), kSoundGapLimit)))
                return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + kCatchUpTimeout;
    std::unique_lock lock(end_signal_->mutex);
    bool all = caught_up();
    while (!all && std::chrono::steady_clock::now() < deadline) {
        end_signal_->changed.wait_for(lock, kWatchInterval / 2);
        all = caught_up();
    }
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
    // A writer that failed or stalled will not pass end-of-stream on. A failure told on the bus
    // is the window's already; one that is not may never be: this call holds the thread that
    // handles the bus.
    if (failed_ || stalled_) return FileCompletion::Unfinished;
    if (writer_errors_->first()) return FileCompletion::WriteFailed;

    auto wait = std::make_shared<EndOfStreamWait>();
    PadHandle sink_pad = PadHandle::Adopt(gst_element_get_static_pad(sink_.get(), "sink"));
    const gulong probe =
        gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &OnWriterEvent,
                          ProbeShare(wait), &ReleaseProbeShare<EndOfStreamWait>);
    // A writer that fails passes no end-of-stream on: no use waiting for it then.
    const auto arrived = [&](std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(wait->mutex);
        while (!wait->seen && !writer_errors_->first()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            wait->arrived.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                             deadline - now, std::chrono::milliseconds(20)));
        }
        return wait->seen;
    };
    EndInputsNow();
    std::vector<PadHandle> heads;
    std::vector<PadHandle> mux_pads;
    for (const Input& input : inputs_) {
        input.timeline->LetEndPass();
        heads.push_back(input.pad);
        mux_pads.push_back(input.mux_pad);
    }
    EndAll(heads);
    FileCompletion completion = FileCompletion::Completed;
    if (!arrived(kDrainTimeout)) {
        // What the disk has not taken by now is not written.
        const GstClockTime held = HeldTime();
        qCInfo(lcGraph) << "file inputs did not drain in time:" << held / 1e9 << "s left";
        EndAll(mux_pads);
        completion = arrived(kFinishTimeout) ? FileCompletion::Cut : FileCompletion::Unfinished;
        cut_off_ = held;
    }
    gst_pad_remove_probe(sink_pad.get(), probe);
    // Complete only once the disk has it: file and folder synced.
    if (completion != FileCompletion::Unfinished && sync_ && !sync_->SyncNow(kFinalSyncTimeout) &&
        !sync_->error()) {
        qCInfo(lcGraph) << "the disk did not confirm the file in time";
        completion = FileCompletion::NotSynced;
    }
    // A sync that failed, now or earlier, leaves the file as unsafe as a failed write.
    if (sync_ && sync_->error() && !sync_error_) PostSyncError(sync_->error());
    // A write that failed while the index went out also ends in end-of-stream.
    if (writer_errors_->first() || sync_error_)
        completion = FileCompletion::WriteFailed;
    else if (failed_)
        completion = FileCompletion::Unfinished;
    sync_.reset();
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
    // A sync under way keeps its own descriptor: the file stays as synced as it gets.
    sync_.reset();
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
    // Whatever the writer still writes goes nowhere: the file keeps what it holds now. dup3
    // swaps the descriptor at once, then closes the file it held, which waits for a disk that
    // does not answer: it runs on a thread of its own, waited for only briefly. The descriptor
    // is closed only once the writer is stopped and the swap is done, so its number is never
    // reused under either.
    auto fd = std::make_shared<base::UniqueFd>(std::move(fd_));
    if (*fd) {
        const auto redirect = [fd] {
            const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_fd < 0) return false;
            ::dup3(null_fd, fd->get(), O_CLOEXEC);
            ::close(null_fd);
            return true;
        };
        if (!base::RunWithin(kRedirectTimeout, redirect))
            qCInfo(lcGraph) << "the file's descriptor is closing on a disk that does not answer";
    }
    ElementHandle bin = bin_;
    gst_bin_remove(GST_BIN(pipeline_), bin.get());
    if (!SetNullWithin(std::move(bin), std::chrono::milliseconds(0), std::move(fd)))
        qCDebug(lcGraph) << "file output set aside while it stops";
}

}  // namespace capture
