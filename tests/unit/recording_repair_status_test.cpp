#include <gtest/gtest.h>

#include "recording/repair_status.h"

namespace {

using recording::FolderRepairReport;
using recording::RepairStatusText;

TEST(RepairStatusText, SaysWhatWasRepairedAndWhatCouldNotBe) {
    struct Case {
        const char* name;
        FolderRepairReport report;
        const char* text;
    };
    const Case cases[] = {
        {"nothing to do", {.complete = 3}, ""},
        {"repaired", {.complete = 1, .repaired = 2}, "Восстановлено файлов: 2"},
        // Whole, but its index stops before its end: repaired, and said to be so only in part.
        {"indexed in part",
         {.repaired = 1, .indexed_in_part = 1},
         "Восстановлено файлов: 2, из них с неполным индексом (некоторые проигрыватели покажут "
         "только начало): 1"},
        {"too little written", {.unrepairable = 1}, "Не удалось восстановить файлов: 1"},
        {"unreadable", {.io_errors = 2}, "Не удалось восстановить файлов: 2"},
        {"both",
         {.repaired = 1, .unrepairable = 1, .io_errors = 1},
         "Восстановлено файлов: 1. Не удалось восстановить файлов: 2"},
        // Other programs' files, a recording still being written, a repair left for the next
        // start: none of them is a file the repair failed.
        {"not ours, locked, interrupted",
         {.not_avi = 1, .foreign = 1, .locked = 1, .interrupted = 1},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RepairStatusText(c.report).toStdString(), c.text);
    }
}

}  // namespace
