// Keeps one running instance per user. An exclusive lock file decides which process runs; the
// running one listens on a local socket beside the lock, and a later start hands its arguments
// and working folder over that socket instead of running. Both live in $XDG_RUNTIME_DIR when it
// is set, otherwise in a private per-user folder under the temporary folder.
#pragma once

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

class QLocalServer;
class QLocalSocket;

namespace tessarin::shell {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Role { Running, HandedOver };

  // Takes the lock, or hands `args` and the working folder to the process that holds it. Runs
  // before the Qt application exists.
  static Result<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(const std::string& identifier,
                                                                          std::vector<std::string> args);
  ~SingleInstance() override;

  // Starts answering later starts; `handler` runs on the GUI thread. Needs the Qt application.
  Status listen(Handler handler);

 private:
  SingleInstance(std::filesystem::path socket_path, int lock_fd);
  void on_connection(QLocalSocket* socket);

  std::filesystem::path socket_path_;
  int lock_fd_;  // held open (and locked) for the life of the process
  QLocalServer* server_ = nullptr;
  Handler handler_;
};

}  // namespace tessarin::shell
