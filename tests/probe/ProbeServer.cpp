#include "ProbeServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocalSocket>

#include "Requests.h"

namespace vistrelprobe {

namespace {

// A client that never sends a newline must not make the program hoard memory.
constexpr qint64 kMaxRequestBytes = 1 << 20;

}  // namespace

ProbeServer::ProbeServer(const QString& socket_path, QObject* parent) : QObject(parent) {
    QLocalServer::removeServer(socket_path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &ProbeServer::acceptConnections);
    if (!server_.listen(socket_path)) {
        qWarning("vistrelprobe: cannot listen on %s: %s", qPrintable(socket_path),
                 qPrintable(server_.errorString()));
    }
}

ProbeServer::~ProbeServer() { server_.close(); }

void ProbeServer::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // The server parents the socket; it goes when the client leaves or with the server.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequests(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void ProbeServer::readRequests(QLocalSocket* socket) {
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine().trimmed();
        if (line.isEmpty()) continue;
        QMetaObject::invokeMethod(
            this, [this, guard = QPointer<QLocalSocket>(socket), line] { answer(guard, line); },
            Qt::QueuedConnection);
    }
    if (socket->bytesAvailable() > kMaxRequestBytes) {
        socket->abort();
    }
}

void ProbeServer::answer(const QPointer<QLocalSocket>& socket, const QByteArray& line) {
    if (!socket) return;
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &parse_error);
    QJsonObject reply;
    if (!document.isObject()) {
        reply = errorReply(parse_error.error != QJsonParseError::NoError
                               ? QStringLiteral("bad JSON: ") + parse_error.errorString()
                               : QStringLiteral("a request is one JSON object"));
    } else {
        const QJsonObject request = document.object();
        reply = handleRequest(request);
        if (request.contains(QLatin1String("id"))) {
            reply.insert(QLatin1String("id"), request.value(QLatin1String("id")));
        }
    }
    socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact));
    socket->write("\n");
    // The next thing may be the end of the process (a close request): send it now.
    socket->flush();
}

}  // namespace vistrelprobe
