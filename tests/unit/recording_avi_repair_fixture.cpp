/*
 * Makes real recordings with gst-launch-1.0, runs child processes under a time bound, and reads
 * AVI files strictly by their own chunk sizes. RunProcess starts a child through Spawn with two
 * pipes, drains both until they close or the deadline passes, then reaps it. ParseCompleteAvi
 * walks the top-level chunks with Walk, hands the header list to ParseHeaderList and gathers the
 * movi chunks and idx1 entries into one AviLayout. RecordCompleteAndStart chains these: it records
 * and parses a complete file, then kills a live recording and keeps its header. Probe,
 * DecodablePictures and DecodeErrors run ffprobe or ffmpeg and reduce their output to counts or
 * messages.
 */
#include "unit/recording_avi_repair_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace avi_fixture {
namespace {

using Clock = std::chrono::steady_clock;

// Reads four bytes at pos as little-endian with no bounds check, so callers must ensure pos + 4 <=
// bytes.size(). Bytes 10 00 00 00 give 16.
std::uint32_t Le32(const std::string& bytes, std::uint64_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A four-character code; std::string::substr returns fewer characters near the end and throws when
// pos is past the end.
std::string Id(const std::string& bytes, std::uint64_t pos) { return bytes.substr(pos, 4); }

// The pointers point into argv's strings, so they stay valid only while argv lives unchanged;
// posix_spawn needs the terminating nullptr.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// stdin is always /dev/null, and a negative out_fd or err_fd sends that stream to /dev/null too.
// The pipe ends carry O_CLOEXEC, but dup2 onto 1 and 2 clears that flag on the copies, so the
// child keeps only its stdout and stderr.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    std::vector<char*> args = ArgvPointers(argv);
    // posix_spawnp searches PATH and returns an error number rather than setting errno; any
    // nonzero value yields -1.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Retries waitpid when a signal interrupts it; a child ended by a signal, as after a SIGKILL,
// gives -1.
int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file reads as size 0, which lets RecordKilled poll before the recorder has created the
// file.
std::uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The frame rate is fixed at 30/1 to match RecordingFormat::frames, which counts at 30 per second.
std::string Caps(const RecordingFormat& format) {
    return "video/x-raw,width=" + std::to_string(format.width) +
           ",height=" + std::to_string(format.height) + ",framerate=30/1";
}

// Splits on whitespace, so no argument of the pipeline text, the path included, may contain a
// space.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The recorder's own branch layout: Motion JPEG from I420, 16-bit PCM, avimux, filesink.
std::vector<std::string> Pipeline(const std::string& path, const RecordingFormat& format,
                                  bool live) {
    // Live sources run until the process is killed; otherwise num-buffers ends them and -e turns
    // that end into end-of-stream, so avimux finishes the file.
    const std::string is_live = live ? " is-live=true" : "";
    std::string video = "videotestsrc pattern=ball" + is_live +
                        (live ? "" : " num-buffers=" + std::to_string(format.frames)) + " ! " +
                        Caps(format) +
                        " ! videoconvert ! video/x-raw,format=I420 ! jpegenc ! queue ! m.";
    std::string text =
        "gst-launch-1.0 -q -e avimux name=m ! filesink location=" + path + " " + video;
    if (format.with_audio) {
        // audiotestsrc sends 1024 samples per buffer by default. With 48000 Hz and 30 frames:
        // 48000 * 30 / 30 / 1024 = 46 after integer division, so the sound ends slightly before
        // the last picture.
        const int buffers = format.audio_rate * format.frames / 30 / 1024;
        text += " audiotestsrc" + is_live +
                (live ? "" : " num-buffers=" + std::to_string(buffers)) +
                " ! audio/x-raw,format=S16LE,channels=1,rate=" + std::to_string(format.audio_rate) +
                " ! queue ! m.";
    }
    return Words(text);
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/avi-repair-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty, which the tests' SetUp
    // checks.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
}

// A result with started false means the pipes or the spawn failed, and no child exists.
ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    ProcessResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    const pid_t pid = Spawn(argv, out[1], err[1]);
    // The parent must drop its write ends; while it holds them, read never returns 0 and the loop
    // would run to the deadline.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    result.started = true;

    const Clock::time_point deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            // The SIGKILL makes Reap below return promptly, and exit_code then becomes -1.
            kill(pid, SIGKILL);
            break;
        }
        // poll skips entries whose fd is negative, so pipes already closed can stay in the array.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP also sets revents; read then returns 0 and that pipe is closed.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    // Closes the pipes still open after a timeout or a failed poll.
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    result.exit_code = Reap(pid);
    return result;
}

// Both output streams go to /dev/null, so the child can never block on a pipe that nobody reads.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv)
    : pid_(Spawn(argv, -1, -1)) {}

BackgroundProcess::~BackgroundProcess() { Kill(); }

void BackgroundProcess::Kill() {
    // pid_ is reset to -1 below, so the destructor after an explicit Kill does nothing.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Reap(pid_);
    pid_ = -1;
}

bool HaveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // Empty PATH entries are skipped instead of standing for the current directory.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string RecordComplete(const std::string& path, const RecordingFormat& format) {
    const ProcessResult run = RunProcess(Pipeline(path, format, false), std::chrono::seconds(60));
    if (!run.started) return "gst-launch-1.0 did not start";
    if (run.timed_out) return "gst-launch-1.0 timed out";
    if (run.exit_code != 0) return "gst-launch-1.0 failed: " + run.err;
    return {};
}

std::string RecordKilled(const std::string& path, const RecordingFormat& format,
                         std::uint64_t min_bytes) {
    unlink(path.c_str());  // its size is what tells the recording has gone far enough
    BackgroundProcess recorder(Pipeline(path, format, true));
    if (!recorder.running()) return "gst-launch-1.0 did not start";
    // If the deadline passes, the early return destroys recorder, which kills and reaps it.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (FileSize(path) < min_bytes) {
        if (Clock::now() > deadline) return "the live recording did not grow";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL gives avimux no chance to finish its headers or write an index, leaving the file as
    // a recording cut short.
    recorder.Kill();
    return {};
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // True only when the write and the flush both left the stream good.
    return static_cast<bool>(out.flush());
}

namespace {

// Always returns false so that callers can write return Fail(...); why may be null.
bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

// Chunks of [begin, end) by their sizes; false when one runs out of the range.
bool Walk(const std::string& bytes, std::uint64_t begin, std::uint64_t end,
          std::vector<Chunk>* chunks, std::string* why) {
    std::uint64_t pos = begin;
    while (pos < end) {
        // Fewer than 8 bytes cannot hold an id and a size.
        if (end - pos < 8) return Fail(why, "stray bytes at " + std::to_string(pos));
        Chunk chunk{pos, Id(bytes, pos), Le32(bytes, pos + 4)};
        if (chunk.End() > end)
            return Fail(why, chunk.id + " at " + std::to_string(pos) + " runs out of its list");
        chunks->push_back(chunk);
        // RIFF pads odd-sized chunks to an even length: a chunk at 100 with size 5 ends at 113,
        // and the next one starts at 114.
        pos = chunk.End() + (chunk.size & 1);
    }
    return true;
}

bool ParseHeaderList(const std::string& bytes, const Chunk& hdrl, AviLayout* layout,
                     std::string* why) {
    std::vector<Chunk> parts;
    // hdrl.pos + 12 skips "LIST", its size and the list type "hdrl".
    if (!Walk(bytes, hdrl.pos + 12, hdrl.End(), &parts, why)) return false;
    bool have_avih = false;
    for (const Chunk& part : parts) {
        if (part.id == "avih" && part.size >= 56) {
            // Total frames sits at offset 16 of the main header body, after the microseconds per
            // frame, the maximum bytes per second, the padding granularity and the flags.
            layout->avih_total_frames = Le32(bytes, part.pos + 8 + 16);
            have_avih = true;
        } else if (part.id == "LIST" && Id(bytes, part.pos + 8) == "strl") {
            std::vector<Chunk> items;
            if (!Walk(bytes, part.pos + 12, part.End(), &items, why)) return false;
            if (items.empty() || items[0].id != "strh" || items[0].size < 48) {
                return Fail(why, "stream list without strh");
            }
            const std::uint64_t strh = items[0].pos + 8;
            // In the stream header, the type is at 0, the scale at 20, the rate at 24 and the
            // length at 32. Streams are listed in the order of their strl lists.
            layout->streams.push_back({Id(bytes, strh), Le32(bytes, strh + 20),
                                       Le32(bytes, strh + 24), Le32(bytes, strh + 32)});
        } else if (part.id == "LIST" && Id(bytes, part.pos + 8) == "odml") {
            std::vector<Chunk> items;
            if (!Walk(bytes, part.pos + 12, part.End(), &items, why)) return false;
            for (const Chunk& item : items) {
                if (item.id == "dmlh" && item.size >= 4)
                    layout->dmlh_frames = Le32(bytes, item.pos + 8);
            }
        }
    }
    // Header-list parts other than avih, strl and odml are ignored.
    if (!have_avih) return Fail(why, "no avih");
    return true;
}

}  // namespace

std::optional<AviLayout> ParseCompleteAvi(const std::string& bytes, std::string* why) {
    if (bytes.size() < 12 || Id(bytes, 0) != "RIFF" || Id(bytes, 8) != "AVI ") {
        Fail(why, "no RIFF AVI header");
        return std::nullopt;
    }
    // Only a single RIFF that ends exactly at the end of the file passes, so a cut file or one
    // with AVIX parts fails here.
    if (std::uint64_t{Le32(bytes, 4)} + 8 != bytes.size()) {
        Fail(why, "RIFF size " + std::to_string(Le32(bytes, 4)) + " for a file of " +
                      std::to_string(bytes.size()) + " bytes");
        return std::nullopt;
    }
    std::vector<Chunk> top;
    if (!Walk(bytes, 12, bytes.size(), &top, why)) return std::nullopt;
    AviLayout layout;
    bool have_hdrl = false;
    for (const Chunk& chunk : top) {
        // The list type is read only for LIST chunks; for any other chunk it stays empty.
        const std::string type = chunk.id == "LIST" ? Id(bytes, chunk.pos + 8) : "";
        if (type == "hdrl") {
            if (!ParseHeaderList(bytes, chunk, &layout, why)) return std::nullopt;
            have_hdrl = true;
        } else if (type == "movi") {
            // movi_pos stays 0 when no movi list exists, because the RIFF header always occupies
            // position 0; the check below relies on this.
            layout.movi_pos = chunk.pos;
            if (!Walk(bytes, chunk.pos + 12, chunk.End(), &layout.chunks, why)) return std::nullopt;
        } else if (chunk.id == "idx1") {
            layout.has_index = true;
            layout.index_pos = chunk.pos;
            // Each idx1 entry takes 16 bytes: id, flags, offset and size. A partial entry at the
            // end is dropped.
            for (std::uint64_t pos = chunk.pos + 8; pos + 16 <= chunk.End(); pos += 16) {
                layout.index.push_back({Id(bytes, pos), Le32(bytes, pos + 4), Le32(bytes, pos + 8),
                                        Le32(bytes, pos + 12)});
            }
        } else if (chunk.id != "JUNK") {
            Fail(why,
                 "unexpected top-level chunk " + chunk.id + " at " + std::to_string(chunk.pos));
            return std::nullopt;
        }
    }
    if (!have_hdrl || layout.movi_pos == 0) {
        Fail(why, "no header list or no movi list");
        return std::nullopt;
    }
    return layout;
}

// Hops from the first chunk after the RIFF header by each chunk's own size plus its pad byte. For
// example, a hdrl list at 12 with size 1000 leads to 1020. Returns the first LIST of type movi.
std::uint64_t FindMoviList(const std::string& bytes) {
    std::uint64_t pos = 12;
    while (pos + 12 <= bytes.size()) {
        const std::uint32_t size = Le32(bytes, pos + 4);
        if (Id(bytes, pos) == "LIST" && Id(bytes, pos + 8) == "movi") return pos;
        pos += 8 + std::uint64_t{size} + (size & 1);
    }
    return 0;
}

std::string RecordCompleteAndStart(const TempDir& dir, const RecordingFormat& format,
                                   RecordedStart* out) {
    const std::string complete_path = dir.File("complete.avi");
    if (std::string failed = RecordComplete(complete_path, format); !failed.empty())
        return "complete recording: " + failed;
    out->complete = ReadAll(complete_path);
    std::string why;
    std::optional<AviLayout> layout = ParseCompleteAvi(out->complete, &why);
    if (!layout) return "complete recording: " + why;
    out->layout = std::move(*layout);
    const std::string killed_path = dir.File("killed.avi");
    // With min_bytes 1, the recorder is killed as soon as the file holds any byte.
    if (std::string failed = RecordKilled(killed_path, format, 1); !failed.empty())
        return "killed recording: " + failed;
    // Takes the killed file's bytes up to the end of the "movi" list type at the complete
    // recording's movi position, or fewer bytes if the killed file is shorter.
    out->start_header = ReadAll(killed_path).substr(0, out->layout.movi_pos + 12);
    return "";
}

ProbeCounts Probe(const std::string& path) {
    ProbeCounts counts;
    const ProcessResult run =
        RunProcess({"ffprobe", "-v", "error", "-count_frames", "-count_packets", "-show_entries",
                    "stream=codec_type,nb_read_frames,nb_read_packets:format=duration", "-of",
                    "default", path},
                   std::chrono::seconds(60));
    // Nonzero exit sets only error; every count stays -1 and ok stays false.
    if (run.exit_code != 0) {
        counts.error = "ffprobe failed: " + run.err;
        return counts;
    }
    // With -v error, anything on stderr is a complaint, and it makes ok false below.
    counts.error = run.err;
    // -of default: one [STREAM] block per stream, key=value lines, then [FORMAT].
    std::istringstream in(run.out);
    std::string line, type;
    long frames = -1, packets = -1;
    auto number = [](const std::string& text) {
        // An empty value or "N/A" counts as -1.
        return text.empty() || text == "N/A" ? -1 : std::atol(text.c_str());
    };
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        const std::string key = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (line == "[STREAM]") {
            type.clear();
            // Counts are reset at each stream block, so one stream's values never carry over into
            // the next.
            frames = packets = -1;
        } else if (key == "codec_type") {
            type = value;
        } else if (key == "nb_read_frames") {
            frames = number(value);
        } else if (key == "nb_read_packets") {
            packets = number(value);
        } else if (key == "duration") {
            // "N/A" gives -1 and so no duration; exactly "0.000000" also counts as none.
            counts.has_duration = number(value) >= 0 && value != "0.000000";
        } else if (line == "[/STREAM]" && type == "video" && counts.video_frames < 0) {
            counts.video_frames = frames;
            counts.video_packets = packets;
        } else if (line == "[/STREAM]" && type == "audio" && counts.audio_packets < 0) {
            counts.audio_packets = packets;
        }
    }
    counts.ok = counts.error.empty();
    return counts;
}

long DecodablePictures(const std::string& path) {
    // -err_detect explode turns a damaged picture into a decode failure, so only whole pictures
    // are counted. csv=p=0 prints the bare number.
    const ProcessResult run = RunProcess(
        {"ffprobe", "-v", "quiet", "-err_detect", "explode", "-count_frames", "-select_streams",
         "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
        std::chrono::seconds(60));
    // An empty output, as well as a failed run, gives -1.
    if (run.exit_code != 0 || run.out.empty()) return -1;
    return std::atol(run.out.c_str());
}

std::string DecodeErrors(const std::string& path) {
    // Decodes every stream to the null muxer; at -v error level, stderr holds only errors.
    const ProcessResult run =
        RunProcess({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"},
                   std::chrono::seconds(60));
    if (run.timed_out) return "ffmpeg timed out";
    if (run.exit_code != 0) return "ffmpeg failed: " + run.err;
    return run.err;
}

}  // namespace avi_fixture
