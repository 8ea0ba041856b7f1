#pragma once

// What the repair tests expect of a repaired recording, shared by the tests of cut and of
// damaged recordings.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/avi_repair.h"
#include "unit/recording_avi_repair_fixture.h"

namespace recording {
// Outcomes by name in failure messages.
void PrintTo(RepairOutcome outcome, std::ostream* out);
}  // namespace recording

namespace avi_fixture {

bool IsVideoChunk(const std::string& id);
bool IsAudioChunk(const std::string& id);
std::uint32_t Le32At(const std::string& bytes, std::size_t pos);
std::uint32_t VideoFrames(const std::vector<Chunk>& chunks);

// What a repaired recording must hold: these data chunks at their places, with these sizes and
// the bytes the source had there.
struct Expected {
    std::vector<Chunk> kept;
    // False where a kept frame holds damage or was torn: decoders then say so.
    bool clean_decode = true;
};

// A picture a player decodes whole: JPEG from its start of image (FF D8) to its end (FF D9), as
// the recordings of these tests write them.
bool IsWholePicture(const std::string& bytes, const Chunk& chunk);

// The last chunk of a recording cut at `cut` (chunk.End() > cut) as the repair keeps it: the
// whole samples of sound; nothing of a picture.
std::optional<Chunk> TornChunkKept(const Chunk& chunk, std::uint64_t cut);

// Chunks of [movi data, cut) of a recording whose chunks are `chunks`, as a repair keeps them.
Expected KeptAfterCut(const std::string& bytes, const std::vector<Chunk>& chunks,
                      std::uint64_t cut);

// What of `chunks` a repair keeps once the sound that runs on past the last picture is left
// out: the chunk across the picture's end shortened to it, unless fewer bytes than a chunk
// header would be left over.
std::vector<Chunk> SoundEndedWithPicture(const std::vector<Chunk>& chunks,
                                         const RecordingFormat& format);

// Checks that the repaired file at path holds exactly what is expected (with the sound ended
// with the picture), indexes it, counts it
// in its headers, that the readers agree, and that the next run finds nothing to do.
void ExpectRepairedTo(const std::string& path, const std::string& source, const Expected& expected,
                      const RecordingFormat& format);

}  // namespace avi_fixture
