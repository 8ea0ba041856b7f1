// Drives the repair over arbitrary bytes in a memfd. Besides the sanitizers it checks what the
// start-up run relies on: a file is written only when it is repaired, a repaired file is
// complete on the next run, and no whole picture that a sequential reader finds in the file
// before the repair is missing from it after.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "recording/avi_repair.h"

namespace {

int MemFd() {
    static const int fd = memfd_create("avi", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return fd;
}

void Load(int fd, const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> Contents(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) std::abort();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Le32(const Bytes& b, std::size_t pos) {
    return static_cast<std::uint32_t>(b[pos]) | static_cast<std::uint32_t>(b[pos + 1]) << 8 |
           static_cast<std::uint32_t>(b[pos + 2]) << 16 |
           static_cast<std::uint32_t>(b[pos + 3]) << 24;
}

bool IdIs(const Bytes& b, std::size_t pos, const char* id) {
    return pos + 4 <= b.size() && std::memcmp(&b[pos], id, 4) == 0;
}

bool IsDataId(const Bytes& b, std::size_t pos) {
    auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
    auto lower = [](std::uint8_t c) { return c >= 'a' && c <= 'z'; };
    return digit(b[pos]) && digit(b[pos + 1]) && lower(b[pos + 2]) && lower(b[pos + 3]);
}

// A picture a player decodes: JPEG from its start of image to its end of image.
bool IsWholePicture(const Bytes& b, std::size_t pos, std::uint32_t size) {
    const std::size_t data = pos + 8;
    return size >= 4 && b[data] == 0xFF && b[data + 1] == 0xD8 && b[data + size - 2] == 0xFF &&
           b[data + size - 1] == 0xD9;
}

// A reader that follows the sizes from the start of the first movi list and stops at the
// first header that is no data chunk or runs past the end: the whole pictures ("00db") it
// finds.
std::set<std::size_t> SequentialPictures(const Bytes& b) {
    std::set<std::size_t> found;
    std::size_t pos = 12;
    while (pos + 12 <= b.size() && !(IdIs(b, pos, "LIST") && IdIs(b, pos + 8, "movi"))) {
        const std::uint64_t next = pos + 8 + std::uint64_t{Le32(b, pos + 4)};
        if (next <= pos || next > b.size()) return found;
        pos = static_cast<std::size_t>(next + (next & 1));
    }
    if (pos + 12 > b.size()) return found;
    for (pos += 12; pos + 8 <= b.size() && IsDataId(b, pos);) {
        const std::uint32_t size = Le32(b, pos + 4);
        if (pos + 8 + std::uint64_t{size} > b.size()) break;
        if (IdIs(b, pos, "00db") && IsWholePicture(b, pos, size)) found.insert(pos);
        pos += 8 + size + (size & 1);
    }
    return found;
}

// The pictures inside the movi lists of a whole file's RIFF parts, by their sizes.
std::set<std::size_t> PicturesOfWholeFile(const Bytes& b) {
    std::set<std::size_t> found;
    std::size_t part = 0;
    while (part + 12 <= b.size() && IdIs(b, part, "RIFF")) {
        const std::size_t part_end =
            std::min<std::size_t>(b.size(), part + 8 + std::size_t{Le32(b, part + 4)});
        for (std::size_t pos = part + 12; pos + 8 <= part_end;) {
            const std::uint32_t size = Le32(b, pos + 4);
            const std::size_t end = std::min<std::size_t>(part_end, pos + 8 + std::size_t{size});
            if (IdIs(b, pos, "LIST") && IdIs(b, pos + 8, "movi")) {
                for (std::size_t item = pos + 12; item + 8 <= end;) {
                    const std::uint32_t item_size = Le32(b, item + 4);
                    if (IdIs(b, item, "00db")) found.insert(item);
                    item += 8 + std::size_t{item_size} + (item_size & 1);
                }
            }
            pos += 8 + std::size_t{size} + (size & 1);
        }
        part = part_end + (part_end & 1);
    }
    return found;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_avi_repair: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = MemFd();
    Load(fd, data, size);
    const recording::RepairOutcome first = recording::RepairAviFd(fd);
    const std::vector<std::uint8_t> after = Contents(fd);
    if (first == recording::RepairOutcome::Repaired ||
        first == recording::RepairOutcome::RepairedIndexedInPart) {
        if (recording::RepairAviFd(fd) != recording::RepairOutcome::Complete) {
            Fail("a repaired file is not complete on the next run");
        }
        if (Contents(fd) != after) Fail("a repaired file was written again");
        const std::set<std::size_t> kept = PicturesOfWholeFile(after);
        for (std::size_t pos : SequentialPictures(Bytes(data, data + size))) {
            if (!kept.count(pos)) Fail("a picture a sequential reader finds was lost");
        }
    } else {
        const std::vector<std::uint8_t> input(data, data + size);
        if (after != input) Fail("a file that was not repaired was written");
        if (first == recording::RepairOutcome::IoError) Fail("I/O error on a memfd");
    }
    return 0;
}
