#pragma once

#include <QJsonObject>
#include <QString>

namespace vistrelprobe {

// Answers one request. Requests that run the program's code (clicks, keys, invoke, close)
// only check their target here and schedule the action as a posted event, so the reply goes
// out before the action can open a nested event loop.
QJsonObject handleRequest(const QJsonObject& request);

QJsonObject errorReply(const QString& message);

}  // namespace vistrelprobe
