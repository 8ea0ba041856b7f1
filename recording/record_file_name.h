#pragma once

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTime>

#include "base/unique_fd.h"

namespace recording {

// Name of the folder the recordings go to: "Records" beside the executable.
QString RecordsFolder(const QString& application_dir);

// Replaces with "-" each character a file name may not hold on the systems a recording may be
// copied to: / \ : * ? " < > |
QString SanitizeDateText(QString date_text);

// The date as it enters the file name: formatted with the given pattern and the locale's month
// and day names, then sanitized.
QString FormatRecordDate(const QDate& date, const QString& short_date_format,
                         const QLocale& locale = QLocale::system());

// "<date>  hh.mm.ss .avi"; attempt 1 has no suffix, later attempts get " (N)" before " .avi".
QString RecordBaseName(const QString& date_text, const QTime& time, int attempt);

// Names tried before giving up when every one of them is taken.
inline constexpr int kRecordFileAttempts = 1000;

struct CreatedRecordFile {
    QString path;       // empty on failure
    QString base_name;  // the name inside the folder
    base::UniqueFd fd;  // open for reading and writing; kept open while recording
    int error = 0;      // errno of the failure, 0 on success

    bool ok() const { return static_cast<bool>(fd); }
};

// Creates a new, empty recording file in the folder, named after the moment `now` (one reading of
// the clock for both date and time). An existing file is never reused: a taken name gets the next
// free " (N)" suffix.
CreatedRecordFile CreateRecordFile(const QString& folder, const QDateTime& now,
                                   const QString& short_date_format,
                                   const QLocale& locale = QLocale::system());

}  // namespace recording
