#pragma once

#include <QJsonObject>

class QMessageBox;
class QWidget;

namespace vistrelprobe {

// The application and every top-level widget with its whole tree.
QJsonObject describeApplication();

// One widget and, recursively, its child widgets.
QJsonObject describeWidget(const QWidget* widget);

QJsonObject describeMessageBox(const QMessageBox* box);

}  // namespace vistrelprobe
