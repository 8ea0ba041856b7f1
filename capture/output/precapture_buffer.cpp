/*
 * Keeps the last seconds of two streams in deques under one mutex. Push copies each chunk into
 * reused storage and Trim then enforces the time and byte bounds; DropFront is the only way chunks
 * leave while it fills, returning their storage as spare. Take hands over everything and starts
 * over, Clear only starts over, and HoldsRaw works out ahead whether raw pictures fit.
 */
#include "capture/output/precapture_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace capture {

namespace {

// A chunk or two of spare storage is all a steady stream needs.
constexpr std::size_t kMaxSpare = 2;

}  // namespace

void PreCaptureBuffer::Push(PreCaptureStream which, const std::string& format, std::int64_t time_ns,
                            std::int64_t duration_ns, const std::uint8_t* data, std::size_t size) {
    // Empty chunks, and chunks larger than the whole bound, are not kept.
    if (!data || size == 0 || size > max_bytes_) return;
    std::lock_guard lock(mutex_);
    Stream& stream = Of(which);
    // A new format drops the stream's chunks, their storage kept as spare.
    if (stream.data.format != format) {
        while (!stream.data.chunks.empty()) DropFront(stream);
        stream.data.format = format;
    }
    PreCaptureChunk chunk;
    chunk.time_ns = time_ns;
    chunk.duration_ns = std::max<std::int64_t>(duration_ns, 0);
    // Spare storage large enough, else a new block.
    auto fits = std::find_if(stream.spare.begin(), stream.spare.end(),
                             [size](const auto& block) { return block.capacity() >= size; });
    if (fits != stream.spare.end()) {
        chunk.bytes = std::move(*fits);
        stream.spare.erase(fits);
    }
    chunk.bytes.resize(size);
    std::memcpy(chunk.bytes.data(), data, size);
    bytes_ += size;
    // The newest end over both streams sets the time bound for both.
    newest_end_ns_ = std::max(newest_end_ns_, chunk.end_ns());
    stream.data.chunks.push_back(std::move(chunk));
    Trim();
}

void PreCaptureBuffer::DropFront(Stream& stream) {
    PreCaptureChunk& front = stream.data.chunks.front();
    bytes_ -= front.bytes.size();
    // At most two blocks are kept; the rest are freed with the chunk.
    if (stream.spare.size() < kMaxSpare) stream.spare.push_back(std::move(front.bytes));
    stream.data.chunks.pop_front();
}

void PreCaptureBuffer::Trim() {
    // A newest end of 10.0 s and a span of 2.4 s keep chunks starting from 7.6 s; a stream that
    // stops sending is emptied as the other goes on.
    const std::int64_t oldest_kept = newest_end_ns_ - keep_ns_;
    for (Stream* stream : {&video_, &audio_})
        while (!stream->data.chunks.empty() && stream->data.chunks.front().time_ns < oldest_kept)
            DropFront(*stream);
    // Over the byte bound: the older front goes first.
    while (bytes_ > max_bytes_) {
        Stream* oldest = nullptr;
        for (Stream* stream : {&video_, &audio_})
            if (!stream->data.chunks.empty() &&
                (!oldest ||
                 stream->data.chunks.front().time_ns < oldest->data.chunks.front().time_ns))
                oldest = stream;
        // Both streams empty: nothing left to drop.
        if (!oldest) break;
        DropFront(*oldest);
    }
}

PreCaptureSnapshot PreCaptureBuffer::Take(std::int64_t now_ns) {
    std::lock_guard lock(mutex_);
    PreCaptureSnapshot snapshot;
    // Now 20 s and a newest end of 18.5 s is more than a second old: the snapshot is empty.
    if (newest_end_ns_ >= now_ns - kMaxAgeNs) {
        snapshot.video = std::move(video_.data);
        snapshot.audio = std::move(audio_.data);
    }
    // Reset either way, spare storage included.
    for (Stream* stream : {&video_, &audio_}) *stream = Stream{};
    bytes_ = 0;
    newest_end_ns_ = 0;
    return snapshot;
}

void PreCaptureBuffer::Clear() {
    std::lock_guard lock(mutex_);
    for (Stream* stream : {&video_, &audio_}) *stream = Stream{};
    bytes_ = 0;
    newest_end_ns_ = 0;
}

bool PreCaptureBuffer::HoldsRaw(std::size_t picture_bytes, double fps) const {
    if (picture_bytes == 0 || !(fps > 0)) return false;
    const double keep_s = static_cast<double>(keep_ns_) / 1e9;
    // Trim keeps every chunk that starts within the span: one more than the span holds.
    const double pictures = std::floor(keep_s * fps) + 1;
    const double needed = pictures * static_cast<double>(picture_bytes) +
                          keep_s * static_cast<double>(kSoundBytesPerSecond);
    return needed <= static_cast<double>(max_bytes_);
}

std::size_t PreCaptureBuffer::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace capture
