#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"

namespace tessarin::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Handover messages are small; anything larger is not ours.
constexpr uint32_t kMaxMessage = 1 << 20;
// How long a later start keeps trying to reach a running instance that is still starting up.
constexpr auto kHandoverPatience = std::chrono::seconds(10);

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// $XDG_RUNTIME_DIR is private to the user by definition; the fallback folder is made private
// here and refused when someone else could have prepared it.
Result<std::filesystem::path> instance_dir(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
    return std::filesystem::path(runtime);
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  dir /= fmt::format("{}-{}", identifier, ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("mkdir"));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text("lstat"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

Status write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text("send"));
    done += size_t(n);
  }
  return {};
}

// Connects to the running instance; an instance that holds the lock but is not listening yet
// refuses, so the caller retries.
int connect_to(const std::filesystem::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one length-prefixed message and waits for the one-byte receipt.
Status hand_over(int fd, const std::vector<std::string>& args) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  Json message = {{"args", args}, {"cwd", ec ? std::string() : cwd.string()}};
  std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  uint32_t size = uint32_t(body.size());
  std::string frame(reinterpret_cast<const char*>(&size), 4);  // little-endian hosts only
  frame += body;
  if (auto sent = write_all(fd, frame); !sent) return sent;
  pollfd p {fd, POLLIN, 0};
  int ready = ::poll(&p, 1, int(std::chrono::milliseconds(kHandoverPatience).count()));
  char receipt = 0;
  if (ready <= 0 || ::recv(fd, &receipt, 1, 0) != 1 || receipt != 'k')
    return fail("the running instance did not confirm the handover");
  return {};
}

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path socket_path, int lock_fd)
    : socket_path_(std::move(socket_path)), lock_fd_(lock_fd) {}

SingleInstance::~SingleInstance() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const std::string& identifier, std::vector<std::string> args) {
  auto dir = instance_dir(identifier);
  if (!dir) return fail("single instance: " + dir.error());
  auto lock_path = *dir / (identifier + ".lock");
  auto socket_path = *dir / (identifier + ".sock");
  if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path))
    return fail("single instance: socket path too long: " + socket_path.string());

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail("single instance: " + errno_text("open lock"));

  // Either we get the lock, or its holder answers on the socket. A holder that ends while we try
  // releases the lock, and then we run ourselves.
  auto deadline = Clock::now() + kHandoverPatience;
  while (true) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      std::unique_ptr<SingleInstance> self(new SingleInstance(socket_path, lock_fd));
      return std::pair{Role::Running, std::move(self)};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      auto text = errno_text("flock");
      ::close(lock_fd);
      return fail("single instance: " + text);
    }
    if (int fd = connect_to(socket_path); fd >= 0) {
      auto handed = hand_over(fd, args);
      ::close(fd);
      ::close(lock_fd);
      if (!handed) return fail("single instance: " + handed.error());
      return std::pair{Role::HandedOver, std::unique_ptr<SingleInstance>()};
    }
    if (Clock::now() > deadline) {
      ::close(lock_fd);
      return fail("single instance: the running instance does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status SingleInstance::listen(Handler handler) {
  handler_ = std::move(handler);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // We hold the lock, so a socket file left here belongs to an instance that is gone.
  QLocalServer::removeServer(QString::fromStdString(socket_path_.string()));
  if (!server_->listen(QString::fromStdString(socket_path_.string())))
    return fail("single instance: " + server_->errorString().toStdString());
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) on_connection(socket);
  });
  return {};
}

void SingleInstance::on_connection(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  // Only this user's processes may hand over; the folder is private, this is the second check.
  ucred peer {};
  socklen_t len = sizeof(peer);
  if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      peer.uid != ::getuid()) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  // A peer that stalls mid-message is dropped.
  QTimer::singleShot(std::chrono::milliseconds(kHandoverPatience), socket, [socket] { socket->abort(); });
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QLocalSocket::readyRead, socket, [this, socket, buffer] {
    buffer->append(socket->readAll());
    if (buffer->size() < 4) return;
    uint32_t size = 0;
    std::memcpy(&size, buffer->constData(), 4);
    if (size > kMaxMessage) {
      socket->abort();
      return;
    }
    if (uint32_t(buffer->size()) < 4 + size) return;
    Json message = Json::parse(buffer->constData() + 4, buffer->constData() + 4 + size, nullptr, false);
    QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
    socket->write("k", 1);
    socket->flush();
    socket->disconnectFromServer();
    if (!message.is_object()) return;
    std::vector<std::string> args;
    if (auto it = message.find("args"); it != message.end() && it->is_array())
      for (const auto& arg : *it)
        if (arg.is_string()) args.push_back(arg.get<std::string>());
    std::string cwd;
    if (auto it = message.find("cwd"); it != message.end() && it->is_string()) cwd = it->get<std::string>();
    if (handler_) handler_(std::move(args), std::move(cwd));
  });
}

}  // namespace tessarin::shell
