// The property pages a device offers, and the widgets that show them in the property frame.
#pragma once

#include <QString>
#include <QWidget>

#include "capture/dshow.h"

namespace capture {

// One tab of the property frame. Pages that act on the device at once (controls) undo their
// changes on Revert; pages that only collect a choice (the stream format) act on Apply.
class PropertyPage : public QWidget {
    Q_OBJECT
  public:
    explicit PropertyPage(QString title, QWidget* parent = nullptr);
    QString Title() const { return title_; }
    // OK or Apply: the page's values become the device's settings.
    virtual void Apply() = 0;
    // Cancel or the close button: back to what the device had when the page opened, or at the
    // last Apply.
    virtual void Revert() = 0;

  private:
    QString title_;
};

// The page `id` for `object`; nullptr when the object cannot show it (no such interface, a
// device node that cannot be opened). The page is owned by `parent`.
PropertyPage* CreatePropertyPage(PropertyPageId id, IUnknown* object, QWidget* parent);

}  // namespace capture
