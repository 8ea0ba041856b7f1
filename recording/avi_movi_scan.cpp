#include "recording/avi_movi_scan.h"

#include "recording/avi_picture.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace recording::avi {
namespace {

// No frame or block of sound of ours comes near this; a larger size is damage.
constexpr u32 kMaxChunkBytes = 64u << 20;
// A file damaged in more places than this is left as it is.
constexpr std::size_t kMaxDamageSpans = 1 << 16;
constexpr std::size_t kSearchBlockBytes = 1 << 20;
// "RIFF" size "AVIX" "LIST" size "movi"
constexpr u64 kPartHeaderBytes = 24;
// FF D8, read little-endian.
constexpr u16 kJpegStartOfImage = 0xD8FF;

enum class Kind { Data, Skip, Index, Part, None };

// Chunks walked over and left out of the index: filler, old standard indexes (new ones are
// written), data of a stream the header does not describe.
bool IsSkipped(u32 id) { return id == kJunk || IsStandardIndexId(id) || IsDataChunkId(id); }

// First bytes of the ids a scan can go on from: "00db", "ix00", "JUNK", "idx1", "RIFF".
bool MayBeginId(u8 c) { return (c >= '0' && c <= '9') || c == 'i' || c == 'J' || c == 'R'; }

bool OneBitOff(u32 size, u64 room) { return std::popcount(static_cast<u64>(size) ^ room) == 1; }

class Scanner {
  public:
    Scanner(File& file, u64 file_size, const AviHeader& header, MoviPlan* plan)
        : file_(file), size_(file_size), header_(header), plan_(*plan) {}

    Step Run(u64 movi_pos);

  private:
    Part& Current() { return plan_.parts.back(); }
    // Still in the first part, before its idx1.
    bool FirstPartOpen() const {
        return plan_.parts.size() == 1 && plan_.parts.front().legacy_index_pos == 0;
    }
    int StreamOf(u32 id) const;
    bool IsPartStart(u64 pos);
    Kind KindOf(const ChunkHeader& h);
    bool Confirmed(u64 next);
    bool PlausibleData(const ChunkHeader& h);
    // The next position from `from` on where a chunk of ours begins, whole and confirmed by the
    // one after it, or torn by the end of the file.
    std::optional<u64> FindAnchor(u64 from);
    std::optional<u64> FindPartStart(u64 from);
    enum class Search { Next, Found };
    // The first even position of the movi list from `from` on that `test(pos, bytes)` finds,
    // with `needed` bytes there to look at; the file read a block at a time. Nothing once an
    // error was met (the test may read too) or the repair was asked to end.
    template <typename Test>
    std::optional<u64> SearchEven(u64 from, u64 min_left, std::size_t needed, Test test);
    // `claimed` is the size the chunk's header gave, where it was set to reach the next chunk:
    // a picture whole within it is whole, whatever lies after its end.
    void Keep(const ChunkHeader& h, Kind kind, std::optional<u32> claimed = std::nullopt);
    // A video chunk whose picture ends right at the end of its size.
    bool WholePicture(const ChunkHeader& h);
    void Fix(ChunkHeader* h, u32 size);
    void StartPart(u64 pos);
    // The chunk at pos has no successor: keep what of it can still be read, cut after that.
    bool KeepTail(const ChunkHeader& h, Kind kind);
    // A picture that is not whole becomes damage: players would report it.
    void Drop(const ChunkHeader& h);

    File& file_;
    const u64 size_;
    const AviHeader& header_;
    MoviPlan& plan_;
    bool failed_io_ = false;
    bool too_many_parts_ = false;
};

int Scanner::StreamOf(u32 id) const {
    if (!IsDataChunkId(id)) return -1;
    const int stream = DataChunkStream(id);
    if (static_cast<std::size_t>(stream) >= header_.streams.size()) return -1;
    return StreamChunkId(header_, static_cast<std::size_t>(stream)) == id ? stream : -1;
}

bool Scanner::IsPartStart(u64 pos) {
    if (pos + kPartHeaderBytes > size_) return false;
    u8 bytes[kPartHeaderBytes];
    if (!file_.Read(pos, bytes, sizeof bytes)) {
        failed_io_ = true;
        return false;
    }
    return Le32(bytes) == kRiff && Le32(bytes + 8) == kAvix && Le32(bytes + 12) == kList &&
           Le32(bytes + 20) == kMovi;
}

Kind Scanner::KindOf(const ChunkHeader& h) {
    if (StreamOf(h.id) >= 0) return Kind::Data;
    if (IsSkipped(h.id)) return Kind::Skip;
    if (h.id == kIdx1) return Kind::Index;
    if (h.id == kRiff && IsPartStart(h.pos)) return Kind::Part;
    return Kind::None;
}

bool Scanner::Confirmed(u64 next) {
    if (next + 8 > size_) return true;  // the end, or a torn header there
    ChunkHeader h;
    if (!file_.ReadHeader(next, &h)) {
        failed_io_ = true;
        return false;
    }
    return KindOf(h) != Kind::None;
}

bool Scanner::PlausibleData(const ChunkHeader& h) {
    // Entries of an idx1 look like chunks of 16 or 0 bytes; no frame or sound block is that small.
    if (h.size <= 16 || h.size > kMaxChunkBytes) return false;
    if (header_.streams[static_cast<std::size_t>(StreamOf(h.id))].type != kVids) return true;
    if (h.DataPos() + 2 > size_) return false;
    u8 start[2];
    if (!file_.Read(h.DataPos(), start, sizeof start)) {
        failed_io_ = true;
        return false;
    }
    return Le16(start) == kJpegStartOfImage;
}

template <typename Test>
std::optional<u64> Scanner::SearchEven(u64 from, u64 min_left, std::size_t needed, Test test) {
    // Chunks of ours begin on the even positions of the movi list.
    if ((from - plan_.parts.front().data_begin) & 1) ++from;
    std::vector<u8> block;
    for (u64 base = from; base + min_left <= size_; base += kSearchBlockBytes) {
        if (file_.Stopped()) return std::nullopt;
        // Each block reads `needed` bytes into the next, so every position is tested whole.
        const std::size_t length =
            static_cast<std::size_t>(std::min<u64>(kSearchBlockBytes + needed, size_ - base));
        block.resize(length);
        if (!file_.Read(base, block.data(), length)) {
            failed_io_ = true;
            return std::nullopt;
        }
        for (std::size_t i = 0; i + needed <= length && i < kSearchBlockBytes; i += 2) {
            const Search found = test(base + i, &block[i]);
            if (failed_io_) return std::nullopt;
            if (found == Search::Found) return base + i;
        }
    }
    return std::nullopt;
}

std::optional<u64> Scanner::FindAnchor(u64 from) {
    return SearchEven(from, 8, 8, [&](u64 pos, const u8* bytes) {
        if (!MayBeginId(bytes[0])) return Search::Next;  // most bytes of damage, at little cost
        const ChunkHeader h{pos, Le32(bytes), Le32(bytes + 4)};
        const Kind kind = KindOf(h);
        if (failed_io_) return Search::Next;  // the search ends on it
        if (kind == Kind::Part) return Search::Found;
        if (kind == Kind::Index) {
            return FirstPartOpen() && h.size % 16 == 0 ? Search::Found : Search::Next;
        }
        if (kind == Kind::Data && !PlausibleData(h)) return Search::Next;
        if (kind == Kind::Skip && h.size > kMaxChunkBytes) return Search::Next;
        if (kind == Kind::Data && h.DataEnd() > size_) return Search::Found;  // torn last chunk
        if (kind != Kind::None && h.DataEnd() <= size_ && Confirmed(h.Next())) return Search::Found;
        return Search::Next;
    });
}

std::optional<u64> Scanner::FindPartStart(u64 from) {
    return SearchEven(from, kPartHeaderBytes, 4, [&](u64 pos, const u8* bytes) {
        return Le32(bytes) == kRiff && IsPartStart(pos) ? Search::Found : Search::Next;
    });
}

void Scanner::Keep(const ChunkHeader& h, Kind kind, std::optional<u32> claimed) {
    if (kind != Kind::Data) return;
    const auto stream = static_cast<std::size_t>(StreamOf(h.id));
    if (header_.streams[stream].type == kVids) {
        Picture picture = CheckPicture(file_, h.DataPos(), h.size);
        if (picture == Picture::Broken && claimed && *claimed < h.size)
            picture = CheckPicture(file_, h.DataPos(), *claimed);
        if (picture == Picture::Io) failed_io_ = true;
        if (picture != Picture::Whole) {
            Drop(h);
            return;
        }
    }
    StreamTotals& totals = Current().streams[stream];
    ++totals.chunks;
    totals.bytes += h.size;
    totals.max_chunk = std::max(totals.max_chunk, h.size);
    ++plan_.data_chunks;
}

bool Scanner::WholePicture(const ChunkHeader& h) {
    if (header_.streams[static_cast<std::size_t>(StreamOf(h.id))].type != kVids) return false;
    const Picture picture = CheckPictureEnds(file_, h.DataPos(), h.size);
    if (picture == Picture::Io) failed_io_ = true;
    return picture == Picture::Whole;
}

void Scanner::Drop(const ChunkHeader& h) { AddDamage(&plan_, {h.pos, h.Next()}); }

void Scanner::Fix(ChunkHeader* h, u32 size) {
    h->size = size;
    plan_.fixes.push_back({h->pos, size});
}

void Scanner::StartPart(u64 pos) {
    if (Current().end == 0) Current().end = pos;
    if (plan_.parts.size() == kMaxParts) {
        too_many_parts_ = true;
        return;
    }
    Part part;
    part.riff_pos = pos;
    part.movi_pos = pos + 12;
    part.data_begin = pos + kPartHeaderBytes;
    part.streams.assign(header_.streams.size(), StreamTotals{});
    plan_.parts.push_back(std::move(part));
}

bool Scanner::KeepTail(const ChunkHeader& chunk, Kind kind) {
    ChunkHeader h = chunk;
    plan_.cut = h.pos;
    if (kind != Kind::Data && kind != Kind::Skip) return true;
    if (h.DataEnd() > size_) {
        // Torn: a sound block keeps its whole samples; a picture without its end no player
        // decodes.
        if (kind != Kind::Data) return true;
        const StreamHeader& stream = header_.streams[static_cast<std::size_t>(StreamOf(h.id))];
        if (stream.type == kVids) return true;
        u64 present = size_ - h.DataPos();
        present -= present % std::max<u16>(stream.block_align, 1);
        if (present == 0) return true;
        Fix(&h, static_cast<u32>(present));
    }
    Keep(h, kind);
    plan_.cut = h.Next();  // a missing pad byte is written back as a zero
    return !failed_io_;
}

Step Scanner::Run(u64 movi_pos) {
    plan_.parts.assign(1, Part{});
    Current().movi_pos = movi_pos;
    Current().data_begin = movi_pos + 12;
    Current().streams.assign(header_.streams.size(), StreamTotals{});
    u64 pos = movi_pos + 12;
    for (unsigned steps = 1;; ++steps) {
        if (steps % 4096 == 0 && file_.Stopped()) return Step::Stopped;
        if (failed_io_) return Step::Io;
        if (too_many_parts_ || plan_.damage.size() > kMaxDamageSpans) return Step::Unrepairable;
        if (pos + 8 > size_) {
            plan_.cut = pos;
            break;
        }
        ChunkHeader h;
        if (!file_.ReadHeader(pos, &h)) return Step::Io;
        const Kind kind = KindOf(h);
        if (kind == Kind::Part) {
            StartPart(pos);
            pos += kPartHeaderBytes;
            continue;
        }
        if (kind == Kind::Index && FirstPartOpen()) {
            // The first part's own index: only a further part may come after it.
            Current().legacy_index_pos = pos;
            Current().end = pos;
            const std::optional<u64> next = h.DataEnd() <= size_ && IsPartStart(h.Next())
                                                ? std::optional<u64>(h.Next())
                                                : FindPartStart(pos + 8);
            if (failed_io_) return Step::Io;
            if (next) {
                pos = *next;
                continue;
            }
            // Chunks right behind a whole index: the header of the part they belong to was
            // damaged. It is written anew where it stood.
            const std::optional<u64> chunk =
                h.DataEnd() <= size_ ? FindAnchor(h.Next()) : std::nullopt;
            if (failed_io_) return Step::Io;
            const u64 room = chunk ? *chunk - h.Next() : 0;
            if (!chunk || room < kPartHeaderBytes || (room > kPartHeaderBytes && room < 32)) {
                plan_.cut = pos;
                break;
            }
            plan_.lost_part_headers.push_back(h.Next());
            StartPart(h.Next());
            if (room > kPartHeaderBytes)
                AddDamage(&plan_, {h.Next() + kPartHeaderBytes, *chunk});
            pos = *chunk;
            continue;
        }
        const bool ours = kind == Kind::Data || kind == Kind::Skip;
        if (ours && h.DataEnd() <= size_ && Confirmed(h.Next())) {
            Keep(h, kind);
            pos = h.Next();
            continue;
        }
        if (failed_io_) return Step::Io;
        // Damage at pos or right behind the chunk there. A whole picture's own size holds: what
        // looks like a chunk inside it is part of it.
        const bool whole = kind == Kind::Data && h.DataEnd() <= size_ && WholePicture(h);
        if (failed_io_) return Step::Io;
        const std::optional<u64> anchor = FindAnchor(whole ? h.Next() : pos + 8);
        if (file_.Stopped()) return Step::Stopped;
        if (failed_io_) return Step::Io;
        if (!anchor) {
            if (!KeepTail(h, kind)) return Step::Io;
            break;
        }
        const u64 q = *anchor;
        const u64 room = q - h.DataPos();
        const u32 claimed = h.size;
        if (!ours) {
            AddDamage(&plan_, {pos, q});
        } else if (OneBitOff(h.size, room) || OneBitOff(h.size, room - 1)) {
            // One flipped bit in the size: the chunk ends right before the next one (an odd
            // size leaves room for its pad byte).
            Fix(&h, static_cast<u32>(OneBitOff(h.size, room) ? room : room - 1));
            Keep(h, kind, claimed);
        } else if (h.DataEnd() <= q) {
            // The chunk is whole; what lies between it and the next one is damage.
            const u64 gap = q - h.Next();
            if (gap > 0 && gap < 8) Fix(&h, static_cast<u32>(room));
            Keep(h, kind, claimed);
            if (gap >= 8) AddDamage(&plan_, {h.Next(), q});
        } else {
            // Its size runs over the next chunk: it ends there.
            Fix(&h, static_cast<u32>(room));
            Keep(h, kind);
        }
        if (FirstPartOpen() && !plan_.damage.empty() && plan_.damage.back().end == q &&
            IsPartStart(q)) {
            // The first part's closing indexes were lost: the new idx1 takes their room.
            Current().legacy_index_pos = plan_.damage.back().begin;
            Current().end = Current().legacy_index_pos;
            plan_.damage.pop_back();
        }
        pos = q;
    }
    if (failed_io_) return Step::Io;
    if (too_many_parts_) return Step::Unrepairable;
    if (Current().end == 0) Current().end = plan_.cut;
    CutTrailingDamage(&plan_);
    return Step::Ok;
}

}  // namespace

void AddDamage(MoviPlan* plan, const Span& span) {
    // A size set inside damage would be written over its JUNK.
    std::erase_if(plan->fixes, [&](const SizeFix& f) { return f.pos >= span.begin && f.pos < span.end; });
    std::vector<Span>& damage = plan->damage;
    auto at = std::lower_bound(damage.begin(), damage.end(), span.begin,
                               [](const Span& s, u64 pos) { return s.begin < pos; });
    // Spans that meet become one JUNK chunk.
    if (at != damage.begin() && std::prev(at)->end == span.begin) {
        --at;
        at->end = span.end;
    } else {
        at = damage.insert(at, span);
    }
    const auto next = std::next(at);
    if (next != damage.end() && next->begin == at->end) {
        at->end = next->end;
        damage.erase(next);
    }
}

void CutTrailingDamage(MoviPlan* plan) {
    Part& last = plan->parts.back();
    if (!plan->damage.empty() && plan->damage.back().end == plan->cut &&
        plan->damage.back().begin >= last.data_begin) {
        plan->cut = plan->damage.back().begin;
        plan->damage.pop_back();
    }
    while (!plan->fixes.empty() && plan->fixes.back().pos >= plan->cut) plan->fixes.pop_back();
    last.end = std::min(last.end, plan->cut);
}

Step ScanMovi(File& file, u64 file_size, const AviHeader& header, u64 movi_pos, MoviPlan* plan) {
    Scanner scanner(file, file_size, header, plan);
    return scanner.Run(movi_pos);
}

bool ForEachKeptChunk(File& file, const AviHeader& header, const MoviPlan& plan,
                      std::size_t part_index,
                      const std::function<bool(const ChunkHeader&)>& visit) {
    const Part& part = plan.parts[part_index];
    auto damage = std::lower_bound(plan.damage.begin(), plan.damage.end(), part.data_begin,
                                   [](const Span& s, u64 pos) { return s.begin < pos; });
    auto fix = std::lower_bound(plan.fixes.begin(), plan.fixes.end(), part.data_begin,
                                [](const SizeFix& f, u64 pos) { return f.pos < pos; });
    u64 pos = part.data_begin;
    while (pos + 8 <= part.end) {
        if (damage != plan.damage.end() && damage->begin == pos) {
            pos = damage->end;
            ++damage;
            continue;
        }
        ChunkHeader h;
        if (!file.ReadHeader(pos, &h)) return false;
        if (fix != plan.fixes.end() && fix->pos == pos) {
            h.size = fix->size;
            ++fix;
        }
        const bool data =
            IsDataChunkId(h.id) &&
            static_cast<std::size_t>(DataChunkStream(h.id)) < header.streams.size() &&
            StreamChunkId(header, static_cast<std::size_t>(DataChunkStream(h.id))) == h.id;
        if (data) {
            if (!visit(h)) return false;
        } else if (!IsSkipped(h.id)) {
            return false;  // the file changed under us
        }
        pos = h.Next();
    }
    return true;
}

}  // namespace recording::avi
