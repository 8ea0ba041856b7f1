// The motion monitor's per-tick work at the preview area's size (530 × 380): the change count
// against a scalar reference, a read-only floor and OpenCV, and the whole step (grab, convert,
// count) against the QScreen::grabWindow way. Prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bench/changing_window.h"
#include "motion/frame.h"
#include "motion/frame_count.h"
#include "motion/screen_grab.h"

namespace {

using motion::CountKernel;
using motion::Frame;

// The preview area's size and its place on the screen, used both for the window drawn in the scene
// and for every grab.
constexpr int kWidth = 530;
constexpr int kHeight = 380;
constexpr int kLeft = 60;
constexpr int kTop = 90;

// Two frames like successive camera pictures: sensor noise everywhere, one area brightened.
struct FramePair {
    // Frames hold 3 bytes per pixel, addressed as row(y)[3 * x + c].
    Frame previous{kWidth, kHeight};
    Frame now{kWidth, kHeight};

    FramePair() {
        // The fixed seed gives every run and every kernel the same bytes.
        std::mt19937 random(1);
        std::uniform_int_distribution<int> noise(-4, 4);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const int base = (x * (c + 1) + y * 2) % 256;
                    // Inside x 201..299 and y 101..179 each sample rises by 40; elsewhere it moves
                    // by -4..4. The clamp limits the rise near 255, so base 250 rises only 5.
                    const int rise =
                        (x > 200 && x < 300 && y > 100 && y < 180) ? 40 : noise(random);
                    previous.row(y)[3 * x + c] = static_cast<uint8_t>(base);
                    now.row(y)[3 * x + c] = static_cast<uint8_t>(std::clamp(base + rise, 0, 255));
                }
            }
        }
    }
};

// Built once on first use and shared by all benchmarks, so the set-up never falls inside a timed
// loop.
const FramePair& Frames() {
    static const FramePair frames;
    return frames;
}

uint32_t ReferenceCount() {
    const FramePair& f = Frames();
    // Recomputed at each call; it runs only after timing, for the check.
    return motion::kernels::CountRisingScalar(f.now.data(), f.previous.data(), f.now.byte_size());
}

void SetBytesProcessed(benchmark::State& state) {
    // Both frames are read each iteration: 530 × 380 × 3 = 604200 bytes each, so 1208400 bytes in
    // all.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                            static_cast<int64_t>(Frames().now.byte_size()));
}

void Count(benchmark::State& state, CountKernel kernel) {
    // A kernel the CPU cannot run is skipped rather than run.
    if (!motion::KernelSupported(kernel)) {
        state.SkipWithError("CPU lacks the kernel's instructions");
        return;
    }
    const FramePair& f = Frames();
    uint32_t count = 0;
    for (auto _ : state) {
        count =
            motion::CountRisingSamples(kernel, f.now.data(), f.previous.data(), f.now.byte_size());
        benchmark::DoNotOptimize(count);
    }
    // Checked after the timed loop. A mismatch marks the run as an error, and RatioReporter then
    // leaves it out of the ratios.
    if (count != ReferenceCount()) {
        state.SkipWithError("count differs from the scalar reference");
    }
    SetBytesProcessed(state);
}

// --- Read-only floor: touch every byte of both frames, do next to nothing with it -----------

#if defined(__x86_64__)
// One add per 16 or 32 bytes loaded, into four independent byte sums that wrap modulo 256:
// the least work a pass over both frames can do, so what is left is the cost of reading.
uint64_t SumBytesSse2(const uint8_t* a, const uint8_t* b, std::size_t bytes) {
    const auto load = [](const uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i zero = _mm_setzero_si128();
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    std::size_t i = 0;
    // There are four accumulators so that consecutive adds do not wait on one another. Each pass
    // takes 32 bytes from each frame.
    for (; i + 32 <= bytes; i += 32) {
        s0 = _mm_add_epi8(s0, load(a + i));
        s1 = _mm_add_epi8(s1, load(b + i));
        s2 = _mm_add_epi8(s2, load(a + i + 16));
        s3 = _mm_add_epi8(s3, load(b + i + 16));
    }
    const __m128i lanes = _mm_add_epi8(_mm_add_epi8(s0, s1), _mm_add_epi8(s2, s3));
    // Adding the wrapped byte lanes against zero gives two 64-bit partial sums, one per 8-byte
    // half, which are added below.
    const __m128i sum = _mm_sad_epu8(lanes, zero);
    uint64_t total = static_cast<uint64_t>(_mm_cvtsi128_si64(sum)) +
                     static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
    // Bytes past the last full block are added one at a time. 604200 bytes leave 8 here for SSE2
    // (604192 = 32 × 18881) and 40 for AVX2.
    for (; i < bytes; ++i) {
        total += a[i] + b[i];
    }
    return total;
}

// The target attribute lets these functions build without AVX2 enabled for the whole file. They
// are only reached after KernelSupported(kAvx2) passes.
__attribute__((target("avx2"))) inline __m256i LoadAvx2(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) uint64_t SumBytesAvx2(const uint8_t* a, const uint8_t* b,
                                                      std::size_t bytes) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    std::size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        s0 = _mm256_add_epi8(s0, LoadAvx2(a + i));
        s1 = _mm256_add_epi8(s1, LoadAvx2(b + i));
        s2 = _mm256_add_epi8(s2, LoadAvx2(a + i + 32));
        s3 = _mm256_add_epi8(s3, LoadAvx2(b + i + 32));
    }
    const __m256i lanes = _mm256_add_epi8(_mm256_add_epi8(s0, s1), _mm256_add_epi8(s2, s3));
    const __m256i sum = _mm256_sad_epu8(lanes, zero);
    // Folds the two 128-bit halves together, leaving two 64-bit lanes to add.
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    uint64_t total = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                     static_cast<uint64_t>(_mm_extract_epi64(half, 1));
    for (; i < bytes; ++i) {
        total += a[i] + b[i];
    }
    return total;
}
#endif

void ReadFloor(benchmark::State& state, CountKernel width) {
#if defined(__x86_64__)
    if (!motion::KernelSupported(width)) {
        state.SkipWithError("CPU lacks the instructions");
        return;
    }
    const FramePair& f = Frames();
    // Any width other than kAvx2 reads with SSE2.
    const auto sum = width == CountKernel::kAvx2 ? SumBytesAvx2 : SumBytesSse2;
    for (auto _ : state) {
        uint64_t total = sum(f.now.data(), f.previous.data(), f.now.byte_size());
        benchmark::DoNotOptimize(total);
    }
    SetBytesProcessed(state);
#else
    (void)width;
    state.SkipWithError("x86-64 only");
#endif
}

// --- The count as most would write it with OpenCV --------------------------------------------

void CountOpenCv(benchmark::State& state) {
    // Keeps OpenCV on one thread, like the vectorised kernels it is compared with.
    cv::setNumThreads(1);
    const FramePair& f = Frames();
    // OpenCV wants non-const data; it only reads these two.
    const cv::Mat now(kHeight, kWidth, CV_8UC3, const_cast<uint8_t*>(f.now.data()));
    const cv::Mat previous(kHeight, kWidth, CV_8UC3, const_cast<uint8_t*>(f.previous.data()));
    cv::Mat rise;
    cv::Mat counted;
    int count = 0;
    for (auto _ : state) {
        cv::subtract(now, previous, rise);  // saturates at 0 for 8-bit samples
        // THRESH_BINARY writes 255 where the rise is strictly above the threshold and 0 elsewhere.
        cv::threshold(rise, counted, motion::ChannelThreshold, 255, cv::THRESH_BINARY);
        // reshape(1) views the three-channel result as one channel, so samples are counted rather
        // than pixels.
        count = cv::countNonZero(counted.reshape(1));
        benchmark::DoNotOptimize(count);
    }
    if (static_cast<uint32_t>(count) != ReferenceCount()) {
        state.SkipWithError("count differs from the scalar reference");
    }
    SetBytesProcessed(state);
}

// --- Whole motion steps on the screen --------------------------------------------------------

// Per-tick times: the median is what a tick costs, the mean is skewed by the X server's
// scheduling on a shared machine.
class TickTimes {
  public:
    // Reserving up front and dropping samples past the capacity keeps push_back from reallocating
    // inside a timed tick.
    TickTimes() { samples_.reserve(1 << 20); }

    void Start() { start_ = std::chrono::steady_clock::now(); }
    void Stop() {
        if (samples_.size() < samples_.capacity()) {
            samples_.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_)
                    .count());
        }
    }

    void Report(benchmark::State& state) {
        if (samples_.empty()) {
            return;
        }
        std::sort(samples_.begin(), samples_.end());
        // With 10 samples the median is index 5 and p90 is index 9.
        state.counters["tick_median_us"] = samples_[samples_.size() / 2];
        state.counters["tick_p90_us"] = samples_[samples_.size() * 9 / 10];
    }

  private:
    std::vector<double> samples_;
    std::chrono::steady_clock::time_point start_;
};

enum class Step { kSeparate, kFused };

// The fused step counts changes against previous while converting the grab. The separate step
// converts first and counts afterwards. Either way, the new frame becomes previous for the next
// tick.
void MotionStep(benchmark::State& state, motion::ScreenGrabber::Transport transport, Step step) {
    motion::ScreenGrabber grabber(transport);
    if (!grabber.Connected()) {
        state.SkipWithError("no X display");
        return;
    }
    Frame previous;
    TickTimes ticks;
    uint64_t changed = 0;
    for (auto _ : state) {
        ticks.Start();
        // The scale 1.0 passed here is the same for every tick.
        motion::GrabScreenRect(grabber, kLeft, kTop, kWidth, kHeight, 1.0);
        uint32_t count = 0;
        if (step == Step::kFused) {
            motion::CountedFrame counted = motion::GetBitmapPixelsCounted(
                grabber, grabber.width(), grabber.height(), &previous);
            count = counted.changed_samples;
            previous = std::move(counted.frame);
        } else {
            Frame frame = motion::GetBitmapPixels(grabber, grabber.width(), grabber.height());
            count = motion::CountChangedSamples(frame, &previous, frame.pixel_count());
            previous = std::move(frame);
        }
        benchmark::DoNotOptimize(count);
        changed += count;
        ticks.Stop();
    }
    ticks.Report(state);
    // Records whether shared memory was used, since kAuto may fall back to plain image requests.
    state.counters["shm"] = grabber.UsedSharedMemory() ? 1 : 0;
    // kAvgIterations divides the total by the iteration count, which gives the mean number of
    // changed samples per tick.
    state.counters["changed_avg"] =
        benchmark::Counter(static_cast<double>(changed), benchmark::Counter::kAvgIterations);
}

// The straightforward port: Qt grabs and converts, rows are flipped into a frame, scalar count.
void MotionStepQScreen(benchmark::State& state) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        state.SkipWithError("no screen");
        return;
    }
    Frame previous;
    TickTimes ticks;
    for (auto _ : state) {
        ticks.Start();
        // Window id 0 grabs from the whole screen at the given rectangle.
        const QImage image = screen->grabWindow(0, kLeft, kTop, kWidth, kHeight)
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB888);
        Frame frame(image.width(), image.height());
        // Frame row r takes image line height − 1 − r, so row order is reversed.
        for (int r = 0; r < frame.height(); ++r) {
            std::memcpy(frame.row(r), image.constScanLine(frame.height() - 1 - r),
                        frame.row_bytes());
        }
        uint32_t count = 0;
        // On the first tick previous has no matching shape, so the count stays 0.
        if (frame.SameShape(previous)) {
            count = motion::kernels::CountRisingScalar(frame.data(), previous.data(),
                                                       frame.byte_size());
        }
        benchmark::DoNotOptimize(count);
        previous = std::move(frame);
        ticks.Stop();
    }
    ticks.Report(state);
}

// --- Ratios after the table ------------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, so the table can be kept in a file.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            // Only plain runs and median aggregates are kept. Errored runs and other aggregates
            // are dropped.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            // Rows are keyed by function name, so repetitions merge. Once a median has been
            // stored, later plain runs with that name do not replace it.
            Row& row = rows_[run.run_name.function_name];
            if (row.from_median && !median) {
                continue;
            }
            row.from_median = median;
            // The count rows are pure computation: their CPU time is not inflated when the
            // scheduler lends the core to others. The screen rows compare per-tick wall times.
            row.time_us =
                run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
            const auto tick = run.counters.find("tick_median_us");
            // Count rows have no tick counter, so their tick time is their CPU time.
            row.tick_us = tick != run.counters.end() ? tick->second.value : row.time_us;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Reads rows_, so it is only meaningful after RunSpecifiedBenchmarks has reported through this
    // object.
    void PrintRatios() const {
        std::printf("\nAt %d x %d; counts by CPU time, steps by wall time per tick (%s):\n", kWidth,
                    kHeight, AnyMedian() ? "medians over repetitions" : "single runs");
        Ratio("vectorised count vs scalar reference, SSE2", "count_scalar_reference", "count_sse2",
              "x faster (goal >= 10)");
        Ratio("vectorised count vs scalar reference, AVX2", "count_scalar_reference", "count_avx2",
              "x faster (goal >= 10)");
        Ratio("vectorised count vs OpenCV 1 thread, SSE2", "count_opencv_1_thread", "count_sse2",
              "x faster (goal >= 2)");
        Ratio("vectorised count vs OpenCV 1 thread, AVX2", "count_opencv_1_thread", "count_avx2",
              "x faster (goal >= 2)");
        Ratio("count speed / read-only floor speed, SSE2", "read_floor_sse2", "count_sse2",
              "(goal >= 0.8)");
        Ratio("count speed / read-only floor speed, AVX2", "read_floor_avx2", "count_avx2",
              "(goal >= 0.8)");
        for (const char* step : {"step_grab_convert_count", "step_grab_convert_count_fused"}) {
            TickRatio(step);
        }
    }

  private:
    struct Row {
        double time_us = 0;
        double tick_us = 0;
        bool from_median = false;
    };

    bool AnyMedian() const {
        return std::any_of(rows_.begin(), rows_.end(),
                           [](const auto& row) { return row.second.from_median; });
    }

    const Row* Find(const char* name) const {
        const auto it = rows_.find(name);
        return it != rows_.end() ? &it->second : nullptr;
    }

    // Prints the slower row's time over the faster row's: 400 µs against 25 µs prints 16.00. A
    // missing row or a zero time prints "not measured".
    void Ratio(const char* what, const char* slower, const char* faster, const char* goal) const {
        const Row* a = Find(slower);
        const Row* b = Find(faster);
        if (a == nullptr || b == nullptr || b->time_us <= 0) {
            std::printf("  %-46s  not measured\n", what);
            return;
        }
        std::printf("  %-46s %6.2f %s\n", what, a->time_us / b->time_us, goal);
    }

    // The step's median tick is printed in ms. The comparison with the QScreen row is added only
    // when that row exists.
    void TickRatio(const char* step) const {
        const Row* ours = Find(step);
        const Row* qt = Find("step_qscreen_grabwindow_rgb888_scalar");
        if (ours == nullptr) {
            std::printf("  %-46s  not measured (no X display)\n", step);
            return;
        }
        std::printf("  %-46s %6.3f ms per tick, median (goal < 0.5)\n", step,
                    ours->tick_us / 1000.0);
        if (qt != nullptr && ours->tick_us > 0) {
            std::printf("  %-46s %6.2f x cheaper than QScreen::grabWindow (goal >= 5)\n", "",
                        qt->tick_us / ours->tick_us);
        }
    }

    std::map<std::string, Row> rows_;
};

// An empty DISPLAY counts as unset.
bool DisplaySet() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);

    const auto count = [](const char* name, CountKernel kernel) {
        benchmark::RegisterBenchmark(name, Count, kernel)->Unit(benchmark::kMicrosecond);
    };
    count("count_scalar_reference", CountKernel::kScalar);
    count("count_sse2", CountKernel::kSse2);
    count("count_avx2", CountKernel::kAvx2);
    benchmark::RegisterBenchmark("read_floor_sse2", ReadFloor, CountKernel::kSse2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("read_floor_avx2", ReadFloor, CountKernel::kAvx2)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("count_opencv_1_thread", CountOpenCv)
        ->Unit(benchmark::kMicrosecond);

    // The xcb platform aborts without a display: the screen rows need one.
    std::unique_ptr<QGuiApplication> application;
    std::unique_ptr<bench::ChangingWindow> scene;
    if (DisplaySet()) {
        // Set before the application is constructed, since Qt reads the platform at construction.
        qputenv("QT_QPA_PLATFORM", "xcb");
        application = std::make_unique<QGuiApplication>(argc, argv);
        // The scene window lives until main returns. It is declared after application, so it is
        // destroyed first.
        scene = std::make_unique<bench::ChangingWindow>(kLeft, kTop, kWidth, kHeight);
        using Transport = motion::ScreenGrabber::Transport;
        // Screen rows are timed by wall clock, since the X server's work happens outside this
        // process's CPU time.
        benchmark::RegisterBenchmark("step_grab_convert_count", MotionStep, Transport::kAuto,
                                     Step::kSeparate)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("step_grab_convert_count_fused", MotionStep, Transport::kAuto,
                                     Step::kFused)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("step_getimage_convert_count_fused", MotionStep,
                                     Transport::kPlainOnly, Step::kFused)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark("step_qscreen_grabwindow_rgb888_scalar", MotionStepQScreen)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    } else {
        std::fprintf(stderr, "DISPLAY not set: screen rows skipped\n");
    }

    RatioReporter reporter;
    // The reporter prints the table while it collects rows, and the ratios follow only after all
    // runs are done.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
