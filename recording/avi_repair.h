#pragma once

// Repair of AVI recordings that were cut short (the process killed, a crash, power loss).
//
// The multiplexer writes the header with placeholder sizes when a recording starts and the
// indexes and the real sizes only when it ends (over 1 GB it also closes each RIFF part with its
// own indexes). A cut recording therefore has whole data chunks, perhaps damaged spans (a page
// of zeros, a broken size), at most one torn chunk at the end, no final index and wrong sizes.
// Repair keeps every intact chunk, writes the damaged spans over as JUNK, cuts only the torn
// tail, writes the indexes after the chunks and sets the sizes. Complete files, whatever
// follows them, and files the program did not write are only read, never written.
//
// Plain POSIX, no Qt: the fuzzer builds these files alone.

#include <atomic>
#include <string>
#include <vector>

namespace recording {

enum class RepairOutcome {
    Complete,  // nothing to do; the file was not written
    Repaired,  // the file was rewritten in place and is complete now
    // As Repaired, but the indexes reach only as far as the header has room for (some 96 GB of
    // OpenDML parts): the parts beyond are whole, and players that read the file in order play
    // them, but players that go by the index stop where it does.
    RepairedIndexedInPart,
    NotAvi,        // not an AVI file; untouched
    Foreign,       // a cut AVI file of another writer; untouched
    Unrepairable,  // cut inside its header, or no whole video frame; untouched
    Locked,        // another process holds its lock (still recording it); untouched
    Interrupted,   // asked to stop; the file is as it was, or as the next run will repair it
    IoError,       // could not be opened, read or written
};

const char* RepairOutcomeName(RepairOutcome outcome);

// Opens the file for reading and writing, takes a non-blocking exclusive flock() and repairs it
// if it needs it. A recorder holds that lock while it writes the file. A set *stop ends the
// repair at its next step.
RepairOutcome RepairAviFile(const std::string& path, const std::atomic<bool>* stop = nullptr);

// The same on a file already open for reading and writing (a regular file or a memfd), without
// taking a lock. The caller keeps the descriptor.
RepairOutcome RepairAviFd(int fd, const std::atomic<bool>* stop = nullptr);

struct FolderRepairReport {
    int complete = 0;
    int repaired = 0;
    int indexed_in_part = 0;
    int not_avi = 0;
    int foreign = 0;
    int unrepairable = 0;
    int locked = 0;
    int interrupted = 0;
    int io_errors = 0;
};

// Names of the regular files named *.avi directly in dir (no recursion, symbolic links are
// not followed). Empty when the folder cannot be read.
std::vector<std::string> ListAviFiles(const std::string& dir);

// Repairs the named files of dir. One bad file never stops the run; a set *stop does, and the
// files not reached count as interrupted.
FolderRepairReport RepairAviFiles(const std::string& dir, const std::vector<std::string>& names,
                                  const std::atomic<bool>* stop = nullptr);

// Both steps at once.
FolderRepairReport RepairAviFolder(const std::string& dir);

}  // namespace recording
