/*
 * Names recording files after a local date and time and creates them without reusing an existing
 * file. CreateRecordFile reads local time from `now` once, formats and sanitizes the date, then
 * tries names from attempt 1 to kRecordFileAttempts. Each try opens with O_CREAT | O_EXCL, so a
 * taken name fails with EEXIST and moves on to the next " (N)" suffix. Any other error ends the
 * search with its errno.
 */
#include "recording/record_file_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>

namespace recording {

QString RecordsFolder(const QString& application_dir) {
    return QDir::cleanPath(application_dir + QStringLiteral("/Records"));
}

QString SanitizeDateText(QString date_text) {
    // Each listed character is replaced on its own, so "a:b" becomes "a-b"; other characters pass
    // unchanged.
    constexpr QStringView kForbidden = u"/\\:*?\"<>|";
    for (QChar& c : date_text) {
        if (kForbidden.contains(c)) c = u'-';
    }
    return date_text;
}

QString FormatRecordDate(const QDate& date, const QString& short_date_format,
                         const QLocale& locale) {
    return SanitizeDateText(locale.toString(date, short_date_format));
}

QString RecordBaseName(const QString& date_text, const QTime& time, int attempt) {
    // Joined piece by piece: the date text could hold "%1" and must not go through arg().
    const auto two_digits = [](int n) {
        // Pads to at least two digits: 7 gives "07".
        return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
    };
    QString name = date_text + QStringLiteral("  ") + two_digits(time.hour()) + u'.' +
                   two_digits(time.minute()) + u'.' + two_digits(time.second());
    // Attempt 3 gives "<date>  hh.mm.ss (3) .avi".
    if (attempt > 1) name += QStringLiteral(" (%1)").arg(attempt);
    name += QStringLiteral(" .avi");
    return name;
}

CreatedRecordFile CreateRecordFile(const QString& folder, const QDateTime& now,
                                   const QString& short_date_format, const QLocale& locale) {
    CreatedRecordFile result;
    // An invalid moment gives EINVAL before the folder is touched.
    if (!now.isValid()) {
        result.error = EINVAL;
        return result;
    }
    const QDateTime local = now.toLocalTime();
    const QString date_text = FormatRecordDate(local.date(), short_date_format, locale);
    const QTime time = local.time();
    const QDir dir(folder);

    // Every name taken.
    result.error = EEXIST;
    for (int attempt = 1; attempt <= kRecordFileAttempts; ++attempt) {
        const QString base_name = RecordBaseName(date_text, time, attempt);
        const QString path = dir.filePath(base_name);
        const QByteArray native = QFile::encodeName(path);
        int fd;
        do {
            fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            result.path = path;
            result.base_name = base_name;
            result.fd.reset(fd);
            result.error = 0;
            return result;
        }
        // errno is read straight after the failed open, before any other call can change it.
        if (errno != EEXIST) {
            result.error = errno;
            return result;
        }
    }
    return result;
}

}  // namespace recording
