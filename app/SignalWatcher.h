// SIGTERM, SIGINT and SIGHUP as an ordinary event on the UI thread. The handler only writes the
// signal's number into a pipe; a socket notifier reads it in the event loop. A second SIGTERM or
// SIGINT ends the process at once, from the handler: the user wants out now.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace app {

class SignalWatcher : public QObject {
    Q_OBJECT
  public:
    explicit SignalWatcher(std::function<void(int signal)> on_signal, QObject* parent = nullptr);
    ~SignalWatcher() override;

  private:
    void Drain();

    std::function<void(int)> on_signal_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace app
