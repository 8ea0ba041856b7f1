// Whether a frame of a cut recording is a picture a player decodes, on a real encoder's JPEG.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "recording/avi_picture.h"
#include "unit/recording_avi_repair_fixture.h"

namespace {

using namespace avi_fixture;
using recording::avi::CheckPicture;
using recording::avi::Picture;

TEST(AviPicture, WholeFromStartOfImageToEndOfImage_WhateverACameraLeavesAfterIt) {
    // The test needs GStreamer to make a real JPEG; without it the test is skipped.
    if (!HaveTool("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const TempDir dir;
    const std::string jpeg_path = dir.File("frame.jpg");
    // Encodes one 160×120 frame of a test pattern as JPEG, so the cases work on a real encoder's
    // output. The process may take at most 30 seconds.
    const ProcessResult made = RunProcess(
        {"gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", "num-buffers=1", "!",
         "video/x-raw,width=160,height=120", "!", "jpegenc", "!", "filesink",
         "location=" + jpeg_path},
        std::chrono::seconds(30));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string jpeg = ReadAll(jpeg_path);
    // Over 600 bytes, so the 300-byte prefix and the two-thirds cut fall well short of the end of
    // the picture.
    ASSERT_GT(jpeg.size(), 600u);
    // The JPEG must end with the FF D9 end-of-image marker, which the cases below either cut off
    // or follow with other bytes.
    ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");

    std::string zeroed_middle = jpeg;
    // Zeros 64 bytes from the middle and leaves both the start marker and the end marker in place.
    zeroed_middle.replace(jpeg.size() / 2, 64, std::string(64, '\0'));
    struct Case {
        const char* name;
        std::string bytes;
        Picture expected;
    };
    // Whole is expected whenever the picture's own bytes run from its start marker to its end
    // marker, even when leftovers follow, including a later FF D9 with a byte after it. Broken is
    // expected when the start is missing or the end is cut or zeroed.
    const Case cases[] = {
        {"as the encoder wrote it", jpeg, Picture::Whole},
        {"zeros after its end", jpeg + std::string(3000, '\0'), Picture::Whole},
        // Some cameras hand over their whole buffer: the picture is followed by leftovers.
        {"other bytes after its end", jpeg + std::string(3000, '\x5A') + "\xFF\xD9\x01",
         Picture::Whole},
        {"cut in its compressed data", jpeg.substr(0, jpeg.size() * 2 / 3), Picture::Broken},
        {"its end zeros, as a power cut leaves it",
         jpeg.substr(0, jpeg.size() * 2 / 3) + std::string(jpeg.size() / 3, '\0'),
         Picture::Broken},
        {"cut in its headers", jpeg.substr(0, 300), Picture::Broken},
        {"all zeros", std::string(jpeg.size(), '\0'), Picture::Broken},
        {"no start of image", jpeg.substr(2), Picture::Broken},
        // Its end is whole: nothing short of decoding tells.
        {"zeros in its middle", zeroed_middle, Picture::Whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // At an offset, as inside a recording.
        const std::string path = dir.File("chunk");
        // The 100 filler bytes before the picture and the fourcc after it mean CheckPicture must
        // use the given offset and length, not the file's start and end.
        ASSERT_TRUE(WriteAll(path, std::string(100, 'x') + c.bytes + "00db"));
        const base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        recording::riff::File file(fd.get(), nullptr);
        // Checks exactly the bytes from offset 100 to 100 plus the picture's size.
        EXPECT_EQ(CheckPicture(file, 100, static_cast<std::uint32_t>(c.bytes.size())), c.expected);
    }
}

}  // namespace
