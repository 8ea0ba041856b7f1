/*
 * Builds the OpenDML indexes of a repaired recording from its MoviPlan. IndexGroups decides which
 * parts each standard index covers. WriteStandardIndexes walks the kept chunks of those parts and
 * writes one ix## chunk per stream and group, back to back from pos, collecting what each stream's
 * super index will list. WriteSuperIndexes then turns those lists into each stream's indx.
 * StandardIndexBytes must sum to what WriteStandardIndexes writes, since the caller places the
 * file's end by it.
 */
#include "recording/avi_opendml.h"

namespace recording::avi {
namespace {

constexpr u32 kStandardIndexHeaderBytes = 24;
constexpr u32 kStandardIndexEntryBytes = 8;
constexpr u8 kIndexOfIndexes = 0;
constexpr u8 kIndexOfChunks = 1;
constexpr std::size_t kBlockBytes = 64 * 1024;

// FourCc("ix00") already holds '0' in its last two bytes, and every digit keeps those bits, so OR
// sets the digits: stream 12 puts '1' in the third byte and '2' in the fourth, giving "ix12".
u32 StandardIndexId(std::size_t stream) {
    return FourCc("ix00") | static_cast<u32>('0' + stream / 10) << 16 |
           static_cast<u32>('0' + stream % 10) << 24;
}

// Chunk header, 24 bytes of index header and base offset, and 8 per entry: 100 chunks take 8 + 24
// + 800 = 832 bytes.
u64 StandardIndexSize(u64 entries) {
    return 8 + kStandardIndexHeaderBytes + kStandardIndexEntryBytes * entries;
}

// The index header shared by both kinds: longs per entry, sub type, type, entries, chunk id.
void AppendIndexHeader(std::vector<u8>* block, u16 longs, u8 type, u32 entries, u32 chunk_id) {
    u8 bytes[12];
    PutLe16(bytes, longs);
    bytes[2] = 0;
    bytes[3] = type;
    PutLe32(bytes + 4, entries);
    PutLe32(bytes + 8, chunk_id);
    block->insert(block->end(), bytes, bytes + sizeof bytes);
}

// A slot's first 24 bytes are the 12-byte index header and 12 reserved bytes, as WriteSuperIndexes
// lays them out; 16 bytes go to each entry after them.
constexpr std::size_t kSuperIndexEntries = (kSuperIndexSlotBytes - 24) / 16;

u64 GroupChunks(const MoviPlan& plan, const IndexGroup& group, std::size_t stream) {
    u64 chunks = 0;
    for (std::size_t i = group.first; i < group.end; ++i) chunks += plan.parts[i].streams[stream].chunks;
    return chunks;
}

}  // namespace

std::vector<IndexGroup> IndexGroups(const MoviPlan& plan) {
    std::vector<IndexGroup> groups;
    const std::size_t parts = plan.parts.size();
    // Few enough parts: each gets its own group.
    if (parts <= kSuperIndexEntries) {
        for (std::size_t i = 0; i < parts; ++i) groups.push_back({i, i + 1});
        return groups;
    }
    // Otherwise a group grows while the span from its first part's RIFF to a part's end fits 32
    // bits. With parts near 1 GB, that is three or four parts. After the super index's last entry,
    // later parts get no group.
    for (std::size_t first = 0; first < parts && groups.size() < kSuperIndexEntries;) {
        std::size_t end = first + 1;
        // A part is under 4 GB by its own 32-bit size.
        while (end < parts && plan.parts[end].end - plan.parts[first].riff_pos <= 0xFFFFFFFF) ++end;
        groups.push_back({first, end});
        first = end;
    }
    return groups;
}

std::size_t IndexedParts(const MoviPlan& plan) {
    const std::vector<IndexGroup> groups = IndexGroups(plan);
    // Groups run on from part 0 without gaps, so the last one's end counts the indexed parts.
    return groups.empty() ? 0 : groups.back().end;
}

u64 StandardIndexBytes(const MoviPlan& plan) {
    u64 bytes = 0;
    // The plan must have at least one part. A stream without chunks in a group gets no index, as
    // in WriteStandardIndexes.
    const std::size_t streams = plan.parts.front().streams.size();
    for (const IndexGroup& group : IndexGroups(plan)) {
        for (std::size_t stream = 0; stream < streams; ++stream) {
            const u64 chunks = GroupChunks(plan, group, stream);
            if (chunks > 0) bytes += StandardIndexSize(chunks);
        }
    }
    return bytes;
}

bool WriteStandardIndexes(File& file, const AviHeader& header, const MoviPlan& plan, u64 pos,
                          std::vector<std::vector<SuperIndexEntry>>* super) {
    // One list per stream, filled in group order.
    super->assign(header.streams.size(), {});
    const std::vector<IndexGroup> groups = IndexGroups(plan);
    for (std::size_t stream = 0; stream < header.streams.size(); ++stream) {
        const u32 chunk_id = StreamChunkId(header, stream);
        const StreamHeader& info = header.streams[stream];
        for (const IndexGroup& group : groups) {
            const u64 chunks = GroupChunks(plan, group, stream);
            if (chunks == 0) continue;
            const u64 base = plan.parts[group.first].riff_pos;
            const u64 size = StandardIndexSize(chunks);
            // Each index opens its own writer at pos, which advances by each index's size.
            BlockWriter out(file, pos, kBlockBytes);
            AppendChunkHeader(out.block(), StandardIndexId(stream), static_cast<u32>(size - 8));
            // Two longs per entry: offset and size.
            AppendIndexHeader(out.block(), 2, kIndexOfChunks, static_cast<u32>(chunks), chunk_id);
            // An 8-byte base and 4 reserved bytes, the 12 counted in kStandardIndexHeaderBytes.
            u8 base_bytes[12] = {};
            PutLe64(base_bytes, base);  // entries count from the RIFF of the group's first part
            if (!out.Add(base_bytes, sizeof base_bytes)) return false;

            u64 written = 0;
            u64 bytes = 0;
            for (std::size_t index = group.first; index < group.end; ++index) {
                const bool walked =
                    ForEachKeptChunk(file, header, plan, index, [&](const ChunkHeader& h) {
                        // Chunks of the other streams pass by.
                        if (h.id != chunk_id) return true;
                        // More chunks than the plan counted ends the walk, and the write fails.
                        if (written == chunks) return false;
                        u8 entry[kStandardIndexEntryBytes];
                        // Every Motion JPEG frame and every block of PCM stands alone: no flag.
                        PutLe32(entry, static_cast<u32>(h.DataPos() - base));
                        PutLe32(entry + 4, h.size);
                        ++written;
                        bytes += h.size;
                        return out.Add(entry, sizeof entry);
                    });
                if (!walked) return false;
            }
            // The size was computed from the plan's count, so the entries written must match it.
            if (written != chunks || !out.Flush()) return false;
            const u64 duration =
                info.type == kAuds && info.block_align > 0 ? bytes / info.block_align : chunks;
            (*super)[stream].push_back({pos, static_cast<u32>(size), ClampU32(duration)});
            pos += size;
        }
    }
    return true;
}

bool WriteSuperIndexes(File& file, const AviHeader& header,
                       const std::vector<std::vector<SuperIndexEntry>>& super) {
    for (std::size_t stream = 0; stream < header.streams.size(); ++stream) {
        const StreamHeader& info = header.streams[stream];
        const std::vector<SuperIndexEntry>& entries = super[stream];
        // The slot holds no more entries than fit.
        if ((kSuperIndexSlotBytes - 24) / 16 < entries.size()) return false;
        std::vector<u8> block;
        AppendChunkHeader(&block, kIndx, kSuperIndexSlotBytes);
        AppendIndexHeader(&block, 4, kIndexOfIndexes, static_cast<u32>(entries.size()),
                          StreamChunkId(header, stream));
        block.resize(block.size() + 12, 0);  // reserved
        for (const SuperIndexEntry& entry : entries) {
            u8 bytes[16];
            PutLe64(bytes, entry.offset);
            PutLe32(bytes + 8, entry.size);
            PutLe32(bytes + 12, entry.duration);
            block.insert(block.end(), bytes, bytes + sizeof bytes);
        }
        // Pads to the whole slot, chunk header included, so the write covers exactly the reserved
        // room.
        block.resize(8 + kSuperIndexSlotBytes, 0);
        if (!file.Write(info.index_slot_pos, block.data(), block.size())) return false;
    }
    return true;
}

bool WriteContinuationSizes(File& file, const MoviPlan& plan, u64 file_end) {
    for (std::size_t index = 1; index < plan.parts.size(); ++index) {
        const Part& part = plan.parts[index];
        // Each later part runs to the next part's RIFF, the last to file_end; both sizes leave out
        // their own 8-byte header.
        const u64 end = index + 1 < plan.parts.size() ? plan.parts[index + 1].riff_pos : file_end;
        if (!file.WriteLe32(part.riff_pos + 4, static_cast<u32>(end - part.riff_pos - 8)) ||
            !file.WriteLe32(part.movi_pos + 4, static_cast<u32>(end - part.movi_pos - 8))) {
            return false;
        }
    }
    return true;
}

}  // namespace recording::avi
