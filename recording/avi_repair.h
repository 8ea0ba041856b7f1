#pragma once

// Repair of AVI recordings that were cut short (the process killed, a crash, power loss).
//
// The multiplexer writes the header with placeholder sizes when a recording starts and the
// index (idx1) and the real sizes only when it ends. A cut recording therefore has whole data
// chunks followed by at most one torn chunk, no index and wrong sizes. Repair keeps the whole
// chunks, cuts the torn tail, writes a new index after them and sets the sizes. Complete files
// are only read, never written.
//
// Plain POSIX, no Qt: the fuzzer builds this file alone.

#include <string>

namespace recording {

enum class RepairOutcome {
    Complete,      // nothing to do; the file was not written
    Repaired,      // the file was rewritten in place and is complete now
    NotAvi,        // not an AVI file; untouched
    Unrepairable,  // cut inside its header, no whole video frame, or a layout we do not
                   // rewrite (OpenDML parts); untouched
    Locked,        // another process holds its lock (still recording it); untouched
    IoError,       // could not be opened, read or written
};

const char* RepairOutcomeName(RepairOutcome outcome);

// Opens the file for reading and writing, takes a non-blocking exclusive flock() and repairs it
// if it needs it. A recorder holds that lock while it writes the file.
RepairOutcome RepairAviFile(const std::string& path);

// The same on a file already open for reading and writing (a regular file or a memfd), without
// taking a lock. The caller keeps the descriptor.
RepairOutcome RepairAviFd(int fd);

struct FolderRepairReport {
    int complete = 0;
    int repaired = 0;
    int not_avi = 0;
    int unrepairable = 0;
    int locked = 0;
    int io_errors = 0;
};

// Every regular file named *.avi directly in dir (no recursion, symbolic links are not
// followed). One bad file never stops the run. A folder that cannot be read gives an empty
// report.
FolderRepairReport RepairAviFolder(const std::string& dir);

}  // namespace recording
