// Entry point Qt calls while the application object is being built, before the program's
// own code makes its first window.
#include <QGenericPlugin>

#include "ProbeServer.h"

namespace {

class ProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "vistrelprobe.json")

  public:
    // What follows the colon in QT_QPA_GENERIC_PLUGINS is the socket path. Qt keeps the
    // returned object and deletes it with the application object.
    QObject* create(const QString& key, const QString& socket_path) override {
        if (key.compare(QLatin1String("vistrelprobe"), Qt::CaseInsensitive) != 0 ||
            socket_path.isEmpty()) {
            return nullptr;
        }
        return new vistrelprobe::ProbeServer(socket_path);
    }
};

}  // namespace

#include "ProbePlugin.moc"
