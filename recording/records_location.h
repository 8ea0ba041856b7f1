#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <optional>

namespace recording {

// Where the recordings of this run go, decided once at start-up.
struct RecordsLocation {
    QString folder;              // the Records folder itself
    bool beside_program = true;  // false: in the user's videos folder
};

// "Records" beside the executable wherever the program may write there (a build folder, a copy
// in the user's own folders, the tests); where it may not (installed system-wide), "Records" in
// the user's videos folder. A Records folder beside a writable executable folder stays the one
// in use even when it is itself unusable: the folder message then says so. Without a videos
// folder (no home) nothing else is tried. `can_write(dir)`: files can be made in that existing
// folder.
RecordsLocation ChooseRecordsLocation(const QString& application_dir, const QString& videos_dir,
                                      const std::function<bool(const QString& dir)>& can_write);

// can_write for the real file system: an existing folder in which this process may make files
// (a read-only mount counts as not; as root, permissions do not).
bool CanWriteFolder(const QString& dir);

// How long the window waits for the folder's disk to answer a question about the folder; a
// disk that hangs (a USB or network disk in error recovery) must not hold it.
inline constexpr auto kFolderTimeout = std::chrono::milliseconds(1000);

// Before a recording starts: makes the folder where it is missing (the videos folder itself may
// not exist yet on a new account); true when files can then be made in it.
bool MakeRecordsFolder(const QString& folder);

// Free space a recording needs on the folder's file system: to start, and to go on.
inline constexpr quint64 kStartFreeBytes = 200ull * 1000 * 1000;
inline constexpr quint64 kKeepFreeBytes = 100ull * 1000 * 1000;

// A file system that does not tell how much is free is not refused.
constexpr bool EnoughSpace(std::optional<quint64> free_bytes, quint64 minimum_bytes) {
    return !free_bytes || *free_bytes >= minimum_bytes;
}

// The file as the status bar names it after "файл: ": "Records\<name>" beside the program (the
// window's fixed text); in the videos folder the whole path, the home folder shown as "~", so
// the user knows where to look.
QString StatusFileText(const RecordsLocation& location, const QString& base_name,
                       const QString& home_dir);

}  // namespace recording
