#include "recording/repair_status.h"

#include <QStringList>

namespace recording {

QString RepairStatusText(const FolderRepairReport& report) {
    QStringList parts;
    if (report.repaired > 0) parts << texts::kRepaired.arg(report.repaired);
    const int failed = report.unrepairable + report.io_errors;
    if (failed > 0) parts << texts::kNotRepaired.arg(failed);
    return parts.join(QStringLiteral(". "));
}

}  // namespace recording
