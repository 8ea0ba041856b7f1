/*
 * Shows a modal dialog that gathers one tab for each property page the object can offer, then
 * settles every page once the dialog closes. Pages that cannot be made are skipped. The Apply
 * button, which calls each page's Apply, exists only when at least one tab was made. After exec
 * returns, OK applies every page and any other way of closing reverts every page, so a page must
 * accept Apply or Revert after an earlier Apply.
 */
#include "capture/pages/property_frame.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <vector>

#include "capture/pages/property_pages.h"

namespace capture {

HRESULT ShowPropertyFrame(QWidget* owner, int x, int y, const std::wstring& caption,
                          IUnknown* object, const CAUUID& pages) {
    QDialog frame(owner);
    frame.setObjectName(QStringLiteral("PropertyFrame"));
    frame.setWindowTitle(QString::fromStdWString(caption));
    frame.setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(&frame);

    auto* tabs = new QTabWidget(&frame);
    tabs->setObjectName(QStringLiteral("PropertyTabs"));
    std::vector<PropertyPage*> shown;
    // A null pElems counts as no pages, whatever cElems says.
    for (unsigned long i = 0; pages.pElems && i < pages.cElems; ++i) {
        PropertyPage* page = CreatePropertyPage(pages.pElems[i], object, tabs);
        if (!page) continue;
        tabs->addTab(page, page->Title());
        shown.push_back(page);
    }
    layout->addWidget(tabs);
    // With no tabs, only the buttons remain, so the dialog still opens and closes as usual.
    tabs->setVisible(!shown.empty());

    auto* buttons = new QDialogButtonBox(&frame);
    QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("OkButton"));
    ok->setText(QStringLiteral("ОК"));
    QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("CancelButton"));
    cancel->setText(QStringLiteral("Отмена"));
    if (!shown.empty()) {
        QPushButton* apply = buttons->addButton(QDialogButtonBox::Apply);
        apply->setObjectName(QStringLiteral("ApplyButton"));
        apply->setText(QStringLiteral("Применить"));
        // Capturing shown by reference holds because the slot can only fire inside exec, while
        // this function's locals still exist.
        QObject::connect(apply, &QPushButton::clicked, &frame, [&shown] {
            for (PropertyPage* page : shown) page->Apply();
        });
    }
    QObject::connect(buttons, &QDialogButtonBox::accepted, &frame, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &frame, &QDialog::reject);
    layout->addWidget(buttons);

    frame.setMinimumWidth(360);
    // x and y are relative to the owner when there is one, and screen coordinates otherwise.
    frame.move(owner ? owner->mapToGlobal(QPoint(x, y)) : QPoint(x, y));
    // Cancel, Escape and the close button all reject: controls already applied go back.
    const bool confirmed = frame.exec() == QDialog::Accepted;
    // Each page is settled exactly once here, in tab order.
    for (PropertyPage* page : shown) {
        if (confirmed)
            page->Apply();
        else
            page->Revert();
    }
    // The result is S_OK however the dialog closed and whether or not any tab was shown.
    return S_OK;
}

}  // namespace capture
