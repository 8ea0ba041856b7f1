#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalSocket;

namespace vistrelprobe {

// Serves JSON-lines requests on a local socket, on the UI thread. Each request is handled as
// a posted event, so requests and the actions they schedule run strictly in arrival order,
// also inside the nested event loops of modal dialogs.
class ProbeServer : public QObject {
    Q_OBJECT

  public:
    explicit ProbeServer(const QString& socket_path, QObject* parent = nullptr);
    ~ProbeServer() override;

  private:
    void acceptConnections();
    void readRequests(QLocalSocket* socket);
    void answer(const QPointer<QLocalSocket>& socket, const QByteArray& line);

    QLocalServer server_;
};

}  // namespace vistrelprobe
