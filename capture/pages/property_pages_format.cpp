/*
 * Lists the capture formats that IAMStreamConfig reports, marks and selects the one in use, and
 * sets the selected one on Apply. The format in use is kept as an index into formats_, -1 while
 * unknown, so Apply can skip a choice that changes nothing.
 */
#include "capture/pages/property_pages_format.h"

#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

#include "capture/devices/gst_stream_config.h"

namespace capture {

QString FormatLabel(const VideoFormat& format) {
    QString text = QStringLiteral("%1  %2 × %3")
                       .arg(QString::fromStdString(format.pixel_format))
                       .arg(format.width)
                       .arg(format.height);
    // The rate is shown only when both parts are positive. 30000/1001 shows as 29.97 at four
    // significant digits.
    if (format.fps_numerator > 0 && format.fps_denominator > 0) {
        const double fps = static_cast<double>(format.fps_numerator) / format.fps_denominator;
        text += QStringLiteral("  %1 кадр/с").arg(fps, 0, 'g', 4);
    }
    return text;
}

StreamFormatPage::StreamFormatPage(ComPtr<IAMStreamConfig> config, QWidget* parent)
    : PropertyPage(QStringLiteral("Формат"), parent), config_(std::move(config)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Формат, размер и частота кадров:"), this));
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("FormatList"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(list_);

    // formats_ holds whatever GetStreamCaps leaves in it. current_ stays -1 if the format in use
    // cannot be read.
    config_->GetStreamCaps(formats_);
    VideoFormat in_use;
    if (SUCCEEDED(config_->GetFormat(in_use))) current_ = FindFormat(formats_, in_use);
    for (std::size_t i = 0; i < formats_.size(); ++i) {
        auto* item = new QListWidgetItem(FormatLabel(formats_[i]), list_);
        if (static_cast<int>(i) == current_) {
            item->setText(item->text() + QStringLiteral("  (текущий)"));
            QFont bold = item->font();
            bold.setBold(true);
            item->setFont(bold);
        }
    }
    // With no known format in use, no row is preselected.
    if (current_ >= 0) {
        list_->setCurrentRow(current_);
        list_->scrollToItem(list_->item(current_));
    }
}

void StreamFormatPage::Apply() {
    const int row = list_->currentRow();
    // Nothing is set when no row is selected or when the selection is the format already in use.
    if (row < 0 || row >= static_cast<int>(formats_.size()) || row == current_) return;
    // current_ moves only on success, so after a failed SetFormat the same choice is tried again
    // on the next Apply.
    if (SUCCEEDED(config_->SetFormat(formats_[static_cast<std::size_t>(row)]))) current_ = row;
}

}  // namespace capture
