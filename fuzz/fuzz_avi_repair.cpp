// Drives the repair over arbitrary bytes in a memfd. Besides the sanitizers it checks what the
// start-up run relies on: a file is written only when it is repaired, and a repaired file is
// complete on the next run.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    if (first == recording::RepairOutcome::Repaired) {
        if (recording::RepairAviFd(fd) != recording::RepairOutcome::Complete) {
            Fail("a repaired file is not complete on the next run");
        }
        if (Contents(fd) != after) Fail("a repaired file was written again");
    } else {
        const std::vector<std::uint8_t> input(data, data + size);
        if (after != input) Fail("a file that was not repaired was written");
        if (first == recording::RepairOutcome::IoError) Fail("I/O error on a memfd");
    }
    return 0;
}
