#pragma once

// What the status bar says once the start-up repair of the Records folder is done.

#include <QString>

#include "recording/avi_repair.h"

namespace recording {

namespace texts {
inline const QString kRepaired = QStringLiteral("Восстановлено файлов: %1");
inline const QString kNotRepaired = QStringLiteral("Не удалось восстановить файлов: %1");
inline const QString kIndexedInPart = QStringLiteral(
    "из них с неполным индексом (некоторые проигрыватели покажут только начало): %1");
}  // namespace texts

// Files repaired (and of them those whose index could not reach their end: players that go by
// the index stop where it does), and files a crash left that could not be: too little of them
// was written or they could not be read or written. Files of other programs and complete ones are
// not counted. Empty when there is neither.
QString RepairStatusText(const FolderRepairReport& report);

}  // namespace recording
