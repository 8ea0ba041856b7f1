/*
 * Decides where this run's recordings go and prepares that folder. ChooseRecordsLocation picks the
 * folder, MakeRecordsFolder creates it and checks it through CanWriteFolder, and StatusFileText
 * turns a file name in it into the text the status bar shows.
 */
#include "recording/records_location.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "recording/record_file_name.h"

namespace recording {

RecordsLocation ChooseRecordsLocation(const QString& application_dir, const QString& videos_dir,
                                      const std::function<bool(const QString& dir)>& can_write) {
    const QString beside = RecordsFolder(application_dir);
    // A writable program folder keeps the Records folder beside it even when that Records folder
    // is itself unwritable, and an empty videos_dir also forces it.
    if (videos_dir.isEmpty() || can_write(beside) || can_write(application_dir))
        return {beside, true};
    return {QDir::cleanPath(videos_dir + QStringLiteral("/Records")), false};
}

bool CanWriteFolder(const QString& dir) {
    return QFileInfo(dir).isDir() && ::access(QFile::encodeName(dir).constData(), W_OK | X_OK) == 0;
}

bool MakeRecordsFolder(const QString& folder) {
    if (!QFileInfo(folder).isDir()) QDir().mkpath(folder);
    return CanWriteFolder(folder);
}

QString StatusFileText(const RecordsLocation& location, const QString& base_name,
                       const QString& home_dir) {
    if (location.beside_program) return QStringLiteral("Records\\") + base_name;
    const QString path = QDir(location.folder).filePath(base_name);
    const QString home = QDir::cleanPath(home_dir);
    if (!home.isEmpty() && home != QStringLiteral("/") && path.startsWith(home + u'/'))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

}  // namespace recording
