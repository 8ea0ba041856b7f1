#pragma once

// Fixtures for the AVI repair tests: real recordings made with gst-launch-1.0, a bounded
// process runner, and a strict reader of AVI files that trusts only the files' own sizes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace avi_fixture {

// A directory under $TMPDIR, removed with its contents.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ProcessResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;  // -1 unless it exited normally
    std::string out;
    std::string err;
};

// Runs argv[0] from PATH; killed when it outlives the timeout.
ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A process running in the background, killed and reaped when the object goes.
class BackgroundProcess {
  public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();
    bool running() const { return pid_ > 0; }
    void Kill();  // SIGKILL, then reap

  private:
    pid_t pid_ = -1;
};

bool HaveTool(const std::string& name);

struct RecordingFormat {
    bool with_audio = true;
    int width = 160;
    int height = 120;
    int frames = 30;         // at 30 frames per second
    int audio_rate = 48000;  // mono, 16-bit
};

// A complete recording through avimux (stopped by end-of-stream). Empty string on success,
// otherwise what went wrong.
std::string RecordComplete(const std::string& path, const RecordingFormat& format);

// A live recording killed with SIGKILL once the file has grown to at least min_bytes.
std::string RecordKilled(const std::string& path, const RecordingFormat& format,
                         std::uint64_t min_bytes);

std::string ReadAll(const std::string& path);
bool WriteAll(const std::string& path, const std::string& bytes);

struct Chunk {
    std::uint64_t pos = 0;  // of its id
    std::string id;
    std::uint32_t size = 0;
    std::uint64_t End() const { return pos + 8 + size; }  // without the pad byte
};

struct IndexEntry {
    std::string id;
    std::uint32_t flags = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct StreamInfo {
    std::string type;  // "vids", "auds"
    std::uint32_t scale = 0;
    std::uint32_t rate = 0;
    std::uint32_t length = 0;
};

struct AviLayout {
    std::uint64_t movi_pos = 0;  // of the movi list's "LIST"
    std::vector<Chunk> chunks;   // inside movi, in order
    bool has_index = false;
    std::uint64_t index_pos = 0;
    std::vector<IndexEntry> index;
    std::uint32_t avih_total_frames = 0;
    std::optional<std::uint32_t> dmlh_frames;
    std::vector<StreamInfo> streams;
};

// Reads a complete AVI by its own sizes and fails on anything that does not add up (RIFF size
// against the file, chunks running out of their lists). Sets *why on failure.
std::optional<AviLayout> ParseCompleteAvi(const std::string& bytes, std::string* why);

// What the damage tests build their files from: a complete recording of `format` in `dir`, its
// layout, and the start of a killed one up to its movi list's header (a live recording's
// header, which a file cut short keeps). Empty string on success, otherwise what went wrong.
struct RecordedStart {
    std::string complete;
    AviLayout layout;
    std::string start_header;
};
std::string RecordCompleteAndStart(const TempDir& dir, const RecordingFormat& format,
                                   RecordedStart* out);

// Position of the movi list, trusting only the header list's size (a cut file's RIFF and movi
// sizes are wrong). 0 when there is none.
std::uint64_t FindMoviList(const std::string& bytes);

struct ProbeCounts {
    bool ok = false;
    std::string error;       // ffprobe's complaints
    long video_frames = -1;  // decoded
    long video_packets = -1;
    long audio_packets = -1;  // -1 without a sound stream
    bool has_duration = false;
};

ProbeCounts Probe(const std::string& path);

// Pictures a player shows: those ffprobe decodes without an error (a torn picture decodes to a
// partial one with a complaint). -1 when ffprobe fails.
long DecodablePictures(const std::string& path);

// ffmpeg decodes every stream; empty when it did so without a word, else its messages.
std::string DecodeErrors(const std::string& path);

}  // namespace avi_fixture
