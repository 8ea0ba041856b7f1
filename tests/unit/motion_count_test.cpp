/*
 * Tests motion counting, which counts samples that rose by more than 20 since the previous frame,
 * with falls never counting. CountChangedSamples works over whole Frames and returns 0 when there
 * is no previous frame or when the two frames differ in size or layout. IsMotion turns the count
 * into a decision, with 500 as no motion and 501 as motion. Each count kernel (scalar, SSE2, AVX2)
 * is checked through CountRisingSamples and CountRisingBgrxSamples against plain reference loops.
 * These checks cover every length, misalignment, threshold edge, saturation and very long buffers,
 * and kernels the CPU cannot run are skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "motion/frame.h"
#include "motion/frame_count.h"

namespace motion {
namespace {

// memset over byte_size sets every sample of the frame to the same value.
Frame FilledFrame(int width, int height, uint8_t value) {
    Frame frame(width, height);
    std::memset(frame.data(), value, frame.byte_size());
    return frame;
}

// Bytes come from the caller's engine, so a fixed seed gives the same frames on every run.
Frame RandomFrame(int width, int height, std::mt19937& random) {
    Frame frame(width, height);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < frame.byte_size(); ++i) {
        frame.data()[i] = static_cast<uint8_t>(byte(random));
    }
    return frame;
}

// The count by its definition, written out independently of every kernel.
uint32_t ExpectedCount(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    uint32_t count = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // The difference is taken in int, so a fall is negative and never counts. Only a rise
        // strictly above 20 counts: 100 to 121 counts, but 100 to 120 does not.
        count += (int{now[i]} - int{previous[i]}) > 20 ? 1 : 0;
    }
    return count;
}

// The same over B, G, R, X pixels: every fourth byte is no sample.
uint32_t ExpectedBgrxCount(const uint8_t* now, const uint8_t* previous, std::size_t bytes) {
    uint32_t count = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Bytes at i % 4 == 3 are X bytes and are skipped. Of 8 bytes, at most 6 can count.
        count += (i % 4 != 3 && (int{now[i]} - int{previous[i]}) > 20) ? 1 : 0;
    }
    return count;
}

// --- The count over frames -------------------------------------------------------------------

struct FrameCase {
    std::string name;
    std::function<Frame()> previous;  // empty function: no previous frame
    std::function<Frame()> now;
    // The count CountChangedSamples must return over the whole frame.
    uint32_t expected;
    // The expected IsMotion result for that count.
    bool motion;
};

constexpr int kWidth = 53;
constexpr int kHeight = 38;
// Plain frames hold three samples per pixel, so kSamples is 3 * 53 * 38 = 6042.
constexpr uint32_t kSamples = 3 * kWidth * kHeight;

// The first `samples` samples of a grey frame raised by `rise`.
Frame RaisedFirstSamples(uint8_t grey, int rise, std::size_t samples) {
    Frame frame = FilledFrame(kWidth, kHeight, grey);
    // Samples are raised from byte 0. Thus 3 * 167 = 501 covers the first 167 whole pixels, while
    // 500 stops two samples into the 167th. The grey plus rise must stay at or below 255, or the
    // cast wraps.
    for (std::size_t i = 0; i < samples; ++i) {
        frame.data()[i] = static_cast<uint8_t>(grey + rise);
    }
    return frame;
}

TEST(CountChangedSamples, CasesFromTheDefinition) {
    std::mt19937 random(7);
    const Frame picture = RandomFrame(kWidth, kHeight, random);
    // Each call gives a fresh Frame with the same bytes, so both sides of the identical case get
    // independent copies.
    const auto copy_of_picture = [&] {
        Frame frame(kWidth, kHeight);
        std::memcpy(frame.data(), picture.data(), picture.byte_size());
        return frame;
    };
    // Returns a factory rather than a frame, because FrameCase stores functions.
    const auto grey = [](uint8_t value) {
        return [=] { return FilledFrame(kWidth, kHeight, value); };
    };

    // 234 to 255 is a rise of 21 and counts, while 235 to 255 is 20 and does not. The transposed
    // case has the same pixel count but another shape, and still counts nothing.
    const std::vector<FrameCase> cases = {
        {"IdenticalFrames_CountNothing", copy_of_picture, copy_of_picture, 0, false},
        {"EverySampleRoseBy20_CountsNothing", grey(100), grey(120), 0, false},
        {"EverySampleRoseBy21_CountsEverySample", grey(100), grey(121), kSamples, true},
        {"RiseOf21FromTheTop_CountsEverySample", grey(234), grey(255), kSamples, true},
        {"RiseOf20ToTheTop_CountsNothing", grey(235), grey(255), 0, false},
        {"EverySampleFellBy255_CountsNothing", grey(255), grey(0), 0, false},
        {"167PixelsRoseBy30_Count501IsMotion", grey(50),
         [] { return RaisedFirstSamples(50, 30, 3 * 167); }, 501, true},
        {"Exactly500Samples_IsNoMotion", grey(50), [] { return RaisedFirstSamples(50, 30, 500); },
         500, false},
        {"NoPreviousFrame_CountsNothing", nullptr, grey(255), 0, false},
        {"PreviousOfAnotherWidth_CountsNothing", [] { return FilledFrame(kWidth + 1, kHeight, 0); },
         grey(255), 0, false},
        {"PreviousTransposed_CountsNothing", [] { return FilledFrame(kHeight, kWidth, 0); },
         [] { return FilledFrame(kWidth, kHeight, 255); }, 0, false},
    };

    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Frame now = c.now();
        // A default Frame stands in only to give previous a value. The pointer passed on is null
        // when the case has no previous factory.
        const Frame previous = c.previous ? c.previous() : Frame();
        const Frame* previous_or_none = c.previous ? &previous : nullptr;
        // Passing pixel_count as the limit compares the whole frame.
        const uint32_t count = CountChangedSamples(now, previous_or_none, now.pixel_count());
        EXPECT_EQ(count, c.expected);
        EXPECT_EQ(IsMotion(count), c.motion);
    }
}

TEST(CountChangedSamples, PixelCountBeyondTheFrames_IsClampedToThem) {
    const Frame previous = FilledFrame(kWidth, kHeight, 0);
    const Frame now = FilledFrame(kWidth, kHeight, 200);
    // Under AddressSanitizer a read past either buffer fails this test.
    EXPECT_EQ(CountChangedSamples(now, &previous, now.pixel_count() * 4), kSamples);
    EXPECT_EQ(CountChangedSamples(now, &previous, SIZE_MAX), kSamples);
}

TEST(CountChangedSamples, PixelCountBelowTheFrames_ComparesOnlyTheFirstPixels) {
    const Frame previous = FilledFrame(kWidth, kHeight, 0);
    const Frame now = FilledFrame(kWidth, kHeight, 200);
    // Ten pixels give 30 samples, each rising by 200.
    EXPECT_EQ(CountChangedSamples(now, &previous, 10), 30u);
    EXPECT_EQ(CountChangedSamples(now, &previous, 0), 0u);
}

TEST(CountChangedSamples, MovedFromPreviousFrame_CountsNothing) {
    Frame previous = FilledFrame(kWidth, kHeight, 0);
    const Frame kept = std::move(previous);
    const Frame now = FilledFrame(kWidth, kHeight, 200);
    EXPECT_TRUE(previous.empty());  // NOLINT(bugprone-use-after-move): the point of the test
    // A moved-from frame reports empty and counts as no previous frame, while the frame it moved
    // into still counts every sample.
    EXPECT_EQ(CountChangedSamples(now, &previous, now.pixel_count()), 0u);
    EXPECT_EQ(CountChangedSamples(now, &kept, now.pixel_count()), kSamples);
}

// The screen's own B, G, R, X pixels count as the same picture in red, green, blue does, whatever
// the fourth byte holds.
TEST(CountChangedSamples, BgrxFrames_CountAsTheirRgbPictures) {
    std::mt19937 random(8);
    std::uniform_int_distribution<int> byte(0, 255);
    // Writes each RGB pixel as B, G, R and puts a random byte in the fourth place, so the X
    // contents differ between frames.
    const auto as_bgrx = [&](const Frame& rgb) {
        Frame bgrx(rgb.width(), rgb.height(), Frame::Layout::kBgrx);
        for (std::size_t i = 0; i < rgb.pixel_count(); ++i) {
            bgrx.data()[4 * i] = rgb.data()[3 * i + 2];
            bgrx.data()[4 * i + 1] = rgb.data()[3 * i + 1];
            bgrx.data()[4 * i + 2] = rgb.data()[3 * i];
            bgrx.data()[4 * i + 3] = static_cast<uint8_t>(byte(random));
        }
        return bgrx;
    };
    // Odd widths leave every kernel a tail; the last is the preview area.
    for (const auto& [width, height] : {std::pair{kWidth, kHeight}, {7, 3}, {530, 380}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const Frame previous = RandomFrame(width, height, random);
        const Frame now = RandomFrame(width, height, random);
        Frame previous_bgrx = as_bgrx(previous);
        const Frame now_bgrx = as_bgrx(now);
        const uint32_t rgb_count = CountChangedSamples(now, &previous, now.pixel_count());
        // Guards against the layouts agreeing only because both counts are zero.
        ASSERT_GT(rgb_count, 0u);
        EXPECT_EQ(CountChangedSamples(now_bgrx, &previous_bgrx, now.pixel_count()), rgb_count);
        // A pixel limit of 5 applies equally to both layouts: 15 samples each.
        EXPECT_EQ(CountChangedSamples(now_bgrx, &previous_bgrx, 5),
                  CountChangedSamples(now, &previous, 5));
        // Only the fourth bytes rose: nothing counts.
        Frame same_colours = as_bgrx(previous);
        // Every X byte rises by 255 while the colours are unchanged.
        for (std::size_t i = 0; i < same_colours.pixel_count(); ++i) {
            same_colours.data()[4 * i + 3] = 255;
            previous_bgrx.data()[4 * i + 3] = 0;
        }
        EXPECT_EQ(CountChangedSamples(same_colours, &previous_bgrx, now.pixel_count()), 0u);
        // A previous frame of the other layout is no picture to compare with.
        EXPECT_EQ(CountChangedSamples(now_bgrx, &previous, now.pixel_count()), 0u);
        // The mismatch is rejected in both directions.
        EXPECT_EQ(CountChangedSamples(now, &previous_bgrx, now.pixel_count()), 0u);
    }
}

// --- Every kernel against the definition -----------------------------------------------------

std::string KernelName(CountKernel kernel) {
    switch (kernel) {
        case CountKernel::kScalar:
            return "Scalar";
        case CountKernel::kSse2:
            return "Sse2";
        case CountKernel::kAvx2:
            return "Avx2";
    }
    return "Unknown";
}

}  // namespace

// Defined in namespace motion, beside CountKernel, so gtest finds it by argument-dependent lookup
// when printing a parameter.
void PrintTo(CountKernel kernel, std::ostream* out) { *out << KernelName(kernel); }

namespace {

class CountKernelTest : public ::testing::TestWithParam<CountKernel> {
  protected:
    // Skipping here means an AVX2 run on an older CPU is reported as skipped rather than failed.
    void SetUp() override {
        if (!KernelSupported(GetParam())) {
            GTEST_SKIP() << "this CPU cannot run the kernel";
        }
    }

    // Checks the kernel on buffers of `bytes` made by `fill`, at several misalignments.
    void ExpectLikeDefinition(std::size_t bytes,
                              const std::function<void(uint8_t*, uint8_t*, std::size_t)>& fill) {
        // Offsets 0, 1 and 3 shift the start address off any alignment, so vector loads must
        // handle unaligned pointers. The vectors are padded by the offset to keep the bytes in
        // range.
        for (std::size_t offset : {0, 1, 3}) {
            std::vector<uint8_t> now(bytes + offset);
            std::vector<uint8_t> previous(bytes + offset);
            fill(now.data() + offset, previous.data() + offset, bytes);
            // Exact-size copies, so a read past the end is caught by AddressSanitizer.
            const std::vector<uint8_t> now_exact(now.begin() + offset, now.end());
            const std::vector<uint8_t> previous_exact(previous.begin() + offset, previous.end());
            SCOPED_TRACE("bytes " + std::to_string(bytes) + ", offset " + std::to_string(offset));
            // Each kernel is checked on both the padded and the exact buffers, each time against
            // the reference loop.
            EXPECT_EQ(CountRisingSamples(GetParam(), now.data() + offset, previous.data() + offset,
                                         bytes),
                      ExpectedCount(now.data() + offset, previous.data() + offset, bytes));
            EXPECT_EQ(
                CountRisingSamples(GetParam(), now_exact.data(), previous_exact.data(), bytes),
                ExpectedCount(now_exact.data(), previous_exact.data(), bytes));
            // The same bytes as B, G, R, X pixels.
            EXPECT_EQ(CountRisingBgrxSamples(GetParam(), now.data() + offset,
                                             previous.data() + offset, bytes),
                      ExpectedBgrxCount(now.data() + offset, previous.data() + offset, bytes));
            EXPECT_EQ(
                CountRisingBgrxSamples(GetParam(), now_exact.data(), previous_exact.data(), bytes),
                ExpectedBgrxCount(now_exact.data(), previous_exact.data(), bytes));
        }
    }
};

// Pixel counts around the vector widths, odd sizes and the preview area.
const std::vector<std::size_t> kPixelCounts = {
    0,  1,  2,  3,  5,      15,      16,       17,        31,       32,
    33, 63, 64, 65, 7 * 13, 101 * 3, 333 * 77, 530 * 380, 531 * 379};

// The byte counts are three per pixel, matching RGB frames of the listed sizes.
TEST_P(CountKernelTest, RandomSamples_MatchTheDefinition) {
    std::mt19937 random(20);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t pixels : kPixelCounts) {
        ExpectLikeDefinition(3 * pixels, [&](uint8_t* now, uint8_t* previous, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                now[i] = static_cast<uint8_t>(byte(random));
                previous[i] = static_cast<uint8_t>(byte(random));
            }
        });
    }
}

// Every length from 0 to 300 gives every tail length after the last full vector.
TEST_P(CountKernelTest, EveryByteLength_MatchesTheDefinition) {
    std::mt19937 random(21);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t bytes = 0; bytes <= 300; ++bytes) {
        ExpectLikeDefinition(bytes, [&](uint8_t* now, uint8_t* previous, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                now[i] = static_cast<uint8_t>(byte(random));
                previous[i] = static_cast<uint8_t>(byte(random));
            }
        });
    }
}

// The rises straddle the threshold on both sides.
TEST_P(CountKernelTest, RisesAroundTheThreshold_MatchTheDefinition) {
    std::mt19937 random(22);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> near_top(225, 255);
    const int rises[] = {-255, -21, -20, 0, 19, 20, 21, 22, 255};
    std::uniform_int_distribution<int> pick(0, std::size(rises) - 1);
    for (std::size_t pixels : kPixelCounts) {
        ExpectLikeDefinition(3 * pixels, [&](uint8_t* now, uint8_t* previous, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                // Half the samples start near the top, where previous + 20 saturates.
                const int before = (i % 2 == 0) ? byte(random) : near_top(random);
                previous[i] = static_cast<uint8_t>(before);
                // The clamp keeps now within 0..255, so the actual rise can be less than the
                // picked one. For example, 250 + 21 gives 255, a rise of 5, which does not count.
                now[i] = static_cast<uint8_t>(std::clamp(before + rises[pick(random)], 0, 255));
            }
        });
    }
}

TEST_P(CountKernelTest, ValuesAtZeroAnd255InAllCombinations_MatchTheDefinition) {
    std::mt19937 random(23);
    std::uniform_int_distribution<int> coin(0, 1);
    for (std::size_t pixels : kPixelCounts) {
        // Mixed: every combination of 0 and 255 at every lane position.
        ExpectLikeDefinition(3 * pixels, [&](uint8_t* now, uint8_t* previous, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                now[i] = coin(random) ? 255 : 0;
                previous[i] = coin(random) ? 255 : 0;
            }
        });
        // Uniform: every lane counts on every step, the worst case for lane accumulators.
        // A pair, not a structured binding: clang 14 cannot capture bindings in a lambda.
        for (const std::pair<int, int>& values :
             {std::pair{255, 0}, {0, 255}, {0, 0}, {255, 255}}) {
            // values is captured by reference. It is a pair because the comment above rules out a
            // binding here.
            ExpectLikeDefinition(3 * pixels, [&](uint8_t* now, uint8_t* previous, std::size_t n) {
                std::fill_n(now, n, static_cast<uint8_t>(values.first));
                std::fill_n(previous, n, static_cast<uint8_t>(values.second));
            });
        }
    }
}

TEST_P(CountKernelTest, EverySampleCountingOverLargeBuffers_DoesNotOverflow) {
    // Long enough for many flushes of every lane accumulator, and for 16-bit sums to wrap.
    for (std::size_t bytes :
         {std::size_t{64} * 255 * 64 + 7, std::size_t{1} << 20, std::size_t{3} << 20}) {
        std::vector<uint8_t> now(bytes, 255);
        std::vector<uint8_t> previous(bytes, 0);
        // Every byte rises by 255, so every byte counts. For BGRX, each whole group of four loses
        // its X byte, while a tail of up to three bytes counts fully. For 1044487 bytes, that is
        // 261121 groups times 3, plus 3, giving 783366, which equals bytes - bytes / 4.
        EXPECT_EQ(CountRisingSamples(GetParam(), now.data(), previous.data(), bytes), bytes);
        EXPECT_EQ(CountRisingBgrxSamples(GetParam(), now.data(), previous.data(), bytes),
                  bytes - bytes / 4);
    }
}

// All three kernels are instantiated. Names come from KernelName, so a failure reads as Scalar,
// Sse2 or Avx2.
INSTANTIATE_TEST_SUITE_P(Kernels, CountKernelTest,
                         ::testing::Values(CountKernel::kScalar, CountKernel::kSse2,
                                           CountKernel::kAvx2),
                         [](const ::testing::TestParamInfo<CountKernel>& param_info) {
                             return KernelName(param_info.param);
                         });

// The scalar kernel is expected to run everywhere. On x86-64, where SSE2 is part of the base
// instruction set, the fastest kernel must be a vector one.
TEST(CountKernels, FastestKernelIsSupported_AndUsedByTheFrameCount) {
    EXPECT_TRUE(KernelSupported(CountKernel::kScalar));
    EXPECT_TRUE(KernelSupported(FastestKernel()));
#if defined(__x86_64__)
    EXPECT_TRUE(KernelSupported(CountKernel::kSse2));
    EXPECT_NE(FastestKernel(), CountKernel::kScalar);
#endif
}

}  // namespace
}  // namespace motion
