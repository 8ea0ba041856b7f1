/*
 * Trims sound that runs on past the last video frame in a repair plan, on the plan alone.
 * EndSoundWithPicture counts frames and whole sound samples over all parts and turns the frame
 * count into a sample count. It then walks the kept chunks of each part that reaches past that
 * count. Sound chunks wholly past it become damage, and the chunk across it gets a size fix, while
 * the part's sound totals drop as it goes. Fixes and damage enter the plan only after every part
 * has been walked.
 */
#include "recording/avi_stream_ends.h"

#include <algorithm>

namespace recording::avi {
namespace {

constexpr std::size_t kVideo = 0;
constexpr std::size_t kSound = 1;

// Keeps plan->fixes sorted by position, which the binary search needs: a fix at a position already
// present replaces its size, otherwise it is inserted in order.
void SetFix(MoviPlan* plan, const SizeFix& fix) {
    auto at = std::lower_bound(plan->fixes.begin(), plan->fixes.end(), fix.pos,
                               [](const SizeFix& f, u64 pos) { return f.pos < pos; });
    if (at != plan->fixes.end() && at->pos == fix.pos) {
        at->size = fix.size;
    } else {
        plan->fixes.insert(at, fix);
    }
}

}  // namespace

Step EndSoundWithPicture(File& file, const AviHeader& header, MoviPlan* plan) {
    if (header.streams.size() <= kSound) return Step::Ok;
    const StreamHeader& video = header.streams[kVideo];
    const StreamHeader& sound = header.streams[kSound];
    if (video.rate == 0 || video.scale == 0 || sound.samples_per_sec == 0 || sound.block_align == 0)
        return Step::Ok;
    u64 frames = 0, samples = 0;
    for (const Part& part : plan->parts) {
        frames += part.streams[kVideo].chunks;
        samples += part.streams[kSound].bytes / sound.block_align;
    }
    // The picture's length in samples, to the nearest.
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(frames) * video.scale * sound.samples_per_sec;
    // Rounded by adding half the rate. With 250 frames, scale 1, rate 25 and 44100 samples per
    // second: (11025000 + 12) / 25 = 441000 samples. The 128-bit product keeps frames × scale ×
    // rate from overflowing.
    const u64 end = static_cast<u64>((scaled + video.rate / 2) / video.rate);
    if (samples <= end) return Step::Ok;

    const u32 sound_id = StreamChunkId(header, kSound);
    std::vector<Span> dropped;
    std::vector<SizeFix> shortened;
    u64 before = 0;  // samples of the chunks before the one visited
    for (std::size_t index = 0; index < plan->parts.size(); ++index) {
        StreamTotals& totals = plan->parts[index].streams[kSound];
        const u64 part_samples = totals.bytes / sound.block_align;
        // A part whose sound ends at or before the picture's end is skipped without reading the
        // file.
        if (before + part_samples <= end) {
            before += part_samples;
            continue;
        }
        const bool walked = ForEachKeptChunk(file, header, *plan, index, [&](const ChunkHeader& h) {
            if (h.id != sound_id) return true;
            const u64 count = h.size / sound.block_align;
            // Every sound chunk that starts at or past the end is dropped whole.
            if (before >= end) {
                dropped.push_back({h.pos, h.Next()});
                --totals.chunks;
                totals.bytes -= h.size;
            } else if (before + count > end) {
                // With block_align 4 and 100 samples left before the end, 400 bytes are kept; an
                // odd byte count keeps one pad byte, as RIFF chunks are padded to even sizes.
                const u32 bytes = static_cast<u32>((end - before) * sound.block_align);
                const u64 kept_end = h.DataPos() + bytes + (bytes & 1);
                // Fewer bytes than a chunk header needs stay with the chunk: a sample or two.
                if (h.Next() - kept_end >= 8) {
                    shortened.push_back({h.pos, bytes});
                    dropped.push_back({kept_end, h.Next()});
                    totals.bytes -= h.size - bytes;
                }
            }
            before += count;
            return !file.Stopped();
        });
        // Stop is checked before the walk's result, so a walk ended by a stop reports Stopped, not
        // Io.
        if (file.Stopped()) return Step::Stopped;
        if (!walked) return Step::Io;
    }
    for (const SizeFix& fix : shortened) SetFix(plan, fix);
    for (const Span& span : dropped) AddDamage(plan, span);
    CutTrailingDamage(plan);
    return Step::Ok;
}

}  // namespace recording::avi
