/*
 * Builds the start-up repair message from a FolderRepairReport: a repaired count that includes,
 * and also names, files indexed only in part, then a failed count, joined by ". ", and empty when
 * both counts are zero.
 */
#include "recording/repair_status.h"

#include <QStringList>

namespace recording {

QString RepairStatusText(const FolderRepairReport& report) {
    QStringList parts;
    const int repaired = report.repaired + report.indexed_in_part;
    if (repaired > 0) {
        QString text = texts::kRepaired.arg(repaired);
        if (report.indexed_in_part > 0)
            text += QStringLiteral(", ") + texts::kIndexedInPart.arg(report.indexed_in_part);
        parts << text;
    }
    const int failed = report.unrepairable + report.io_errors;
    if (failed > 0) parts << texts::kNotRepaired.arg(failed);
    return parts.join(QStringLiteral(". "));
}

}  // namespace recording
