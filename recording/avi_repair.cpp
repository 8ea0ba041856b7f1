#include "recording/avi_repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include "base/unique_fd.h"
#include "recording/avi_header.h"
#include "recording/avi_movi_scan.h"
#include "recording/avi_opendml.h"
#include "recording/avi_stream_ends.h"

namespace recording {
namespace {

using namespace avi;

constexpr u32 kIndexKeyFrame = 0x10;
constexpr u32 kAviHasIndex = 0x10;
constexpr u32 kAviIsInterleaved = 0x100;
// A complete file has three or four top-level chunks; the walk stays short on odd input.
constexpr int kMaxTopLevelChunks = 1024;
constexpr std::size_t kEntriesPerWrite = 1024;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

enum class Check { Complete, Incomplete, Io };

// Only chunk headers: the first RIFF must hold the header list, one movi list and an idx1 after
// it, nothing that belongs inside movi may stand outside it, and the OpenDML parts that follow
// must be whole. Bytes after all that are none of the file's business.
Check CheckComplete(File& file, u64 file_size, u32 riff_size) {
    const u64 riff_end = u64{8} + riff_size;
    if (riff_end > file_size) return Check::Incomplete;

    u64 pos = riff_end + (riff_size & 1);
    for (std::size_t parts = 0; pos + 12 <= file_size; ++parts) {
        if (parts >= kMaxParts) return Check::Incomplete;
        ChunkHeader part;
        u32 type = 0;
        if (!file.ReadHeader(pos, &part) || !file.ReadLe32(pos + 8, &type)) return Check::Io;
        if (part.id != kRiff || type != kAvix) break;
        if (part.size < 4 || part.DataEnd() > file_size) return Check::Incomplete;
        pos = part.Next();
    }

    bool movi_seen = false;
    bool index_seen = false;
    pos = 12;
    for (int count = 0; pos < riff_end; ++count) {
        if (count >= kMaxTopLevelChunks || pos + 8 > riff_end) return Check::Incomplete;
        ChunkHeader chunk;
        if (!file.ReadHeader(pos, &chunk)) return Check::Io;
        if (!IsPrintableFourCc(chunk.id) || chunk.DataEnd() > riff_end) return Check::Incomplete;
        u32 list_type = 0;
        if (chunk.id == kList) {
            if (chunk.size < 4) return Check::Incomplete;
            if (!file.ReadLe32(pos + 8, &list_type)) return Check::Io;
        }
        if (count == 0 && (chunk.id != kList || list_type != kHdrl)) return Check::Incomplete;
        if (chunk.id == kList && list_type == kMovi) {
            if (movi_seen) return Check::Incomplete;
            movi_seen = true;
        } else if (chunk.id == kIdx1) {
            if (movi_seen) index_seen = true;
        } else if (IsDataChunkId(chunk.id) || IsStandardIndexId(chunk.id)) {
            return Check::Incomplete;  // a movi list whose size was never written
        }
        pos = chunk.Next();
    }
    return movi_seen && index_seen ? Check::Complete : Check::Incomplete;
}

// Between the header list and movi the multiplexer may leave JUNK or an INFO list.
Step FindMoviList(File& file, u64 file_size, const AviHeader& header, u64* movi_pos) {
    u64 pos = header.hdrl_next;
    for (int count = 1; count < kMaxTopLevelChunks && pos + 12 <= file_size; ++count) {
        ChunkHeader chunk;
        u32 type = 0;
        if (!file.ReadHeader(pos, &chunk) || !file.ReadLe32(pos + 8, &type)) return Step::Io;
        if (chunk.id == kList && type == kMovi) {
            *movi_pos = pos;
            return Step::Ok;
        }
        if (!IsPrintableFourCc(chunk.id) || IsDataChunkId(chunk.id) ||
            IsStandardIndexId(chunk.id) || chunk.id == kIdx1 || chunk.id == kRiff ||
            (chunk.id == kList && chunk.size < 4) || chunk.Next() > file_size) {
            return Step::Unrepairable;
        }
        pos = chunk.Next();
    }
    return Step::Unrepairable;
}

// The first part's idx1 at pos; offsets count from the movi list's fourcc.
bool WriteLegacyIndex(File& file, const AviHeader& header, const MoviPlan& plan, u64 pos) {
    const Part& first = plan.parts.front();
    u64 entries = 0;
    for (const StreamTotals& totals : first.streams) entries += totals.chunks;
    BlockWriter out(file, pos, kEntriesPerWrite * 16);
    AppendChunkHeader(out.block(), kIdx1, static_cast<u32>(entries * 16));
    u64 written = 0;
    const bool walked = ForEachKeptChunk(file, header, plan, 0, [&](const ChunkHeader& h) {
        if (written == entries) return false;
        u8 entry[16];
        PutLe32(entry, h.id);
        // Every Motion JPEG frame and every block of PCM stands alone.
        PutLe32(entry + 4, kIndexKeyFrame);
        PutLe32(entry + 8, static_cast<u32>(h.pos - (first.movi_pos + 8)));
        PutLe32(entry + 12, h.size);
        ++written;
        return out.Add(entry, sizeof entry);
    });
    return walked && written == entries && out.Flush();
}

// strh dwLength in the stream's own units.
u32 StreamLength(const StreamHeader& stream, const StreamTotals& totals) {
    if (stream.type == kAuds) {
        if (stream.pcm && stream.block_align > 0) {
            // The multiplexer writes PCM with scale 1, rate = sample rate: units are samples.
            // Other writers use scale = block align, rate = bytes per second: samples again.
            const u64 samples = std::min<u64>(totals.bytes / stream.block_align, 0xFFFFFFFF);
            const u64 per_second = u64{stream.scale} * stream.samples_per_sec;
            if (stream.scale == 0 || stream.rate == 0 || stream.samples_per_sec == 0 ||
                per_second == stream.rate) {
                return static_cast<u32>(samples);
            }
            return ClampU32(samples * stream.rate / per_second);
        }
        if (stream.sample_size > 0) return ClampU32(totals.bytes / stream.sample_size);
    }
    return ClampU32(totals.chunks);
}

// avih, dmlh and strh: frames of the first part in avih, of every part in dmlh and strh.
bool WriteStreamHeaders(File& file, const AviHeader& header, const MoviPlan& plan) {
    std::vector<StreamTotals> all(header.streams.size());
    for (const Part& part : plan.parts) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i].chunks += part.streams[i].chunks;
            all[i].bytes += part.streams[i].bytes;
            all[i].max_chunk = std::max(all[i].max_chunk, part.streams[i].max_chunk);
        }
    }
    for (std::size_t i = 0; i < header.streams.size(); ++i) {
        const StreamHeader& stream = header.streams[i];
        if (!file.WriteLe32(stream.strh_pos + kStrhLength, StreamLength(stream, all[i])))
            return false;
        if (all[i].max_chunk > stream.suggested_buffer &&
            !file.WriteLe32(stream.strh_pos + kStrhSuggestedBuffer, all[i].max_chunk)) {
            return false;
        }
    }
    // Stream 0 is the picture in files of ours.
    u32 flags = header.avih_flags | kAviHasIndex;
    if (header.streams.size() > 1) flags |= kAviIsInterleaved;
    return file.WriteLe32(header.avih_pos + kAvihFlags, flags) &&
           file.WriteLe32(header.avih_pos + kAvihTotalFrames,
                          ClampU32(plan.parts.front().streams[0].chunks)) &&
           file.WriteLe32(header.dmlh_pos, ClampU32(all[0].chunks));
}

bool WriteJunk(File& file, const Span& span) {
    u8 header[8];
    PutLe32(header, kJunk);
    PutLe32(header + 4, static_cast<u32>(span.end - span.begin - 8));
    return file.Write(span.begin, header, sizeof header);
}

// Damaged spans become JUNK chunks; sizes that were wrong are set.
bool WriteDamage(File& file, const MoviPlan& plan) {
    for (const Span& span : plan.damage) {
        if (!WriteJunk(file, span)) return false;
    }
    for (const SizeFix& fix : plan.fixes) {
        if (!file.WriteLe32(fix.pos + 4, fix.size)) return false;
    }
    return true;
}

// Of a step that did not go on.
RepairOutcome OutcomeOf(Step step) {
    if (step == Step::Io) return RepairOutcome::IoError;
    if (step == Step::Stopped) return RepairOutcome::Interrupted;
    return RepairOutcome::Unrepairable;
}

RepairOutcome Repair(File& file, u64 file_size) {
    AviHeader header;
    if (const Step step = ReadAviHeader(file, file_size, &header); step != Step::Ok)
        return OutcomeOf(step);
    if (!IsOwnRecording(header)) return RepairOutcome::Foreign;
    u64 movi_pos = 0;
    if (const Step step = FindMoviList(file, file_size, header, &movi_pos); step != Step::Ok)
        return OutcomeOf(step);
    MoviPlan plan;
    if (const Step step = ScanMovi(file, file_size, header, movi_pos, &plan); step != Step::Ok)
        return OutcomeOf(step);
    if (const Step step = EndSoundWithPicture(file, header, &plan); step != Step::Ok)
        return OutcomeOf(step);
    // Sound without a single picture: readers reject such a file, so it is not worth writing.
    u64 frames = 0;
    for (const Part& part : plan.parts) frames += part.streams[0].chunks;
    if (frames == 0) return RepairOutcome::Unrepairable;

    const bool open_dml = plan.parts.size() > 1;
    const Part& first = plan.parts.front();
    u64 first_entries = 0;
    for (const StreamTotals& totals : first.streams) first_entries += totals.chunks;
    const u64 legacy_bytes = 8 + 16 * first_entries;
    // Plain: idx1 at the cut. OpenDML: idx1 at the end of the room the old one had, before the
    // second part, and the standard indexes at the cut.
    u64 legacy_pos = plan.cut;
    u64 file_end = plan.cut + legacy_bytes;
    if (open_dml) {
        const u64 room_end = plan.parts[1].riff_pos;
        if (first.legacy_index_pos == 0 || room_end - first.legacy_index_pos < legacy_bytes)
            return RepairOutcome::Unrepairable;
        legacy_pos = room_end - legacy_bytes;
        file_end = plan.cut + StandardIndexBytes(plan);
        for (std::size_t i = 1; i < plan.parts.size(); ++i) {
            const u64 end = i + 1 < plan.parts.size() ? plan.parts[i + 1].riff_pos : file_end;
            if (end - plan.parts[i].riff_pos > 0xFFFFFFFF) return RepairOutcome::Unrepairable;
        }
        if (room_end > 0xFFFFFFFF) return RepairOutcome::Unrepairable;
    } else if (file_end > 0xFFFFFFFF) {
        return RepairOutcome::Unrepairable;
    }
    if (file.Stopped()) return RepairOutcome::Interrupted;

    // From here on the file is written: cut the torn tail, mark the damage, write the indexes,
    // then the sizes. Until the first RIFF's size is set the file still looks cut, so a repair
    // stopped at any step is done again, to the same end, at the next start.
    if (!file.Truncate(plan.cut) || !WriteDamage(file, plan)) return RepairOutcome::IoError;
    for (const u64 part : plan.lost_part_headers) {
        // Sizes as the multiplexer leaves them until the part is closed; set below.
        u8 bytes[24] = {};
        PutLe32(bytes, kRiff);
        PutLe32(bytes + 8, kAvix);
        PutLe32(bytes + 12, kList);
        PutLe32(bytes + 20, kMovi);
        if (!file.Write(part, bytes, sizeof bytes)) return RepairOutcome::IoError;
    }
    std::vector<std::vector<SuperIndexEntry>> super;
    if (open_dml) {
        if (!WriteStandardIndexes(file, header, plan, plan.cut, &super))
            return file.Stopped() ? RepairOutcome::Interrupted : RepairOutcome::IoError;
        if (!WriteLegacyIndex(file, header, plan, legacy_pos))
            return file.Stopped() ? RepairOutcome::Interrupted : RepairOutcome::IoError;
        const u64 gap = legacy_pos - first.legacy_index_pos;
        // What the old idx1 held beyond the new one stays inside movi as JUNK.
        if (gap >= 8 && !WriteJunk(file, {first.legacy_index_pos, legacy_pos}))
            return RepairOutcome::IoError;
    } else if (!WriteLegacyIndex(file, header, plan, legacy_pos)) {
        return file.Stopped() ? RepairOutcome::Interrupted : RepairOutcome::IoError;
    }
    if (!file.Sync()) return RepairOutcome::IoError;

    const u64 first_end = open_dml ? plan.parts[1].riff_pos : file_end;
    if ((open_dml && (!WriteSuperIndexes(file, header, super) ||
                      !WriteContinuationSizes(file, plan, file_end))) ||
        !WriteStreamHeaders(file, header, plan) ||
        !file.WriteLe32(movi_pos + 4, static_cast<u32>(legacy_pos - movi_pos - 8)) ||
        !file.Sync()) {
        return RepairOutcome::IoError;
    }
    if (!file.WriteLe32(4, static_cast<u32>(first_end - 8)) || !file.Sync())
        return RepairOutcome::IoError;
    return open_dml && IndexedParts(plan) < plan.parts.size() ? RepairOutcome::RepairedIndexedInPart
                                                              : RepairOutcome::Repaired;
}

bool EndsWithAvi(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length <= 4) return false;
    const char* ext = name + length - 4;
    return ext[0] == '.' && (ext[1] | 0x20) == 'a' && (ext[2] | 0x20) == 'v' &&
           (ext[3] | 0x20) == 'i';
}

RepairOutcome RepairOpened(int fd, const std::atomic<bool>* stop) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return RepairOutcome::IoError;
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? RepairOutcome::Locked : RepairOutcome::IoError;
    return RepairAviFd(fd, stop);  // the lock goes with the descriptor
}

// What the report and the log say of each outcome, in the order of RepairOutcome.
struct OutcomeEntry {
    const char* name;
    int FolderRepairReport::*count;
};
constexpr OutcomeEntry kOutcomes[] = {
    {"Complete", &FolderRepairReport::complete},
    {"Repaired", &FolderRepairReport::repaired},
    {"RepairedIndexedInPart", &FolderRepairReport::indexed_in_part},
    {"NotAvi", &FolderRepairReport::not_avi},
    {"Foreign", &FolderRepairReport::foreign},
    {"Unrepairable", &FolderRepairReport::unrepairable},
    {"Locked", &FolderRepairReport::locked},
    {"Interrupted", &FolderRepairReport::interrupted},
    {"IoError", &FolderRepairReport::io_errors},
};
static_assert(std::size(kOutcomes) == static_cast<std::size_t>(RepairOutcome::IoError) + 1);

void Count(RepairOutcome outcome, FolderRepairReport* report) {
    ++(report->*kOutcomes[static_cast<std::size_t>(outcome)].count);
}

}  // namespace

const char* RepairOutcomeName(RepairOutcome outcome) {
    const auto index = static_cast<std::size_t>(outcome);
    return index < std::size(kOutcomes) ? kOutcomes[index].name : "?";
}

RepairOutcome RepairAviFd(int fd, const std::atomic<bool>* stop) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return RepairOutcome::IoError;
    }
    File file(fd, stop);
    const u64 file_size = static_cast<u64>(st.st_size);

    std::array<u8, 12> start{};
    const std::size_t have = static_cast<std::size_t>(std::min<u64>(file_size, start.size()));
    if (!file.Read(0, start.data(), have)) return RepairOutcome::IoError;
    static constexpr u8 kSignature[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '};
    for (std::size_t i = 0; i < have; ++i) {
        if ((i < 4 || i >= 8) && start[i] != kSignature[i]) return RepairOutcome::NotAvi;
    }
    // A recording cut within its first bytes.
    if (have < start.size()) return RepairOutcome::Unrepairable;

    switch (CheckComplete(file, file_size, Le32(&start[4]))) {
        case Check::Complete:
            return RepairOutcome::Complete;
        case Check::Io:
            return RepairOutcome::IoError;
        case Check::Incomplete:
            break;
    }
    return Repair(file, file_size);
}

RepairOutcome RepairAviFile(const std::string& path, const std::atomic<bool>* stop) {
    const base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return RepairOutcome::IoError;
    return RepairOpened(fd.get(), stop);
}

std::vector<std::string> ListAviFiles(const std::string& dir) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, DirCloser> folder(::opendir(dir.c_str()));
    if (!folder) return names;
    const int dir_fd = ::dirfd(folder.get());
    while (const dirent* entry = ::readdir(folder.get())) {
        if (!EndsWithAvi(entry->d_name)) continue;
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        names.emplace_back(entry->d_name);
    }
    return names;
}

FolderRepairReport RepairAviFiles(const std::string& dir, const std::vector<std::string>& names,
                                  const std::atomic<bool>* stop) {
    FolderRepairReport report;
    const base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : names) {
        if (stop && stop->load()) {
            Count(RepairOutcome::Interrupted, &report);
            continue;
        }
        // The name may have become a link or a folder since it was listed.
        const base::UniqueFd fd(
            dir_fd.get() < 0 ? -1
                             : ::openat(dir_fd.get(), name.c_str(),
                                        O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
        Count(fd.get() < 0 ? RepairOutcome::IoError : RepairOpened(fd.get(), stop), &report);
    }
    return report;
}

FolderRepairReport RepairAviFolder(const std::string& dir) {
    return RepairAviFiles(dir, ListAviFiles(dir));
}

}  // namespace recording
