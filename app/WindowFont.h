// The window's font: Tahoma 13 px, the font its layout was made for, and a checked fallback.
#pragma once

#include <QFont>
#include <QList>
#include <QStringList>

class QWidget;

namespace app {

// Tahoma first; Wine's copy (same metrics, Cyrillic) is loaded where the system has no other.
inline const QStringList kWindowFontFamilies = {
    QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
    QStringLiteral("DejaVu Sans")};
QFont WindowFont(const QStringList& families = kWindowFontFamilies);
// Starts fontconfig and the look for Tahoma on a thread of their own, for WindowFont to take.
void StartWindowFontLookUp();

// Pixels by which a control's caption is wider than the room its control gives it; 0 when it
// fits. Labels, check boxes (on one line), push buttons and group boxes.
int CaptionOverflow(const QWidget& control);

// Makes the window's font a pixel smaller at a time until every caption fits its control: a
// fallback font is wider than Tahoma.
void FitCaptions(QWidget& window, const QList<const QWidget*>& controls);

}  // namespace app
