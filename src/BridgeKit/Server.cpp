#include "BridgeKit/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <QFuture>
#include <QMetaObject>
#include <QPromise>
#include <QSocketNotifier>
#include <QTimer>

#include <openssl/ssl.h>

#include "Async/Async.h"
#include "Base/Require.h"
#include "BridgeKit/Connection.h"
#include "BridgeKit/HTTPRequest.h"
#include "BridgeKit/HTTPResponse.h"
#include "BridgeKit/TlsContext.h"

namespace BridgeKit {

namespace {

// Claimed once: whichever of two racing events claims it first acts.
class OnceFlag {
 public:
  bool claim() { return !value_.exchange(true); }

 private:
  std::atomic<bool> value_{false};
};

// OpenSSL writes to its sockets without MSG_NOSIGNAL, so a write to a peer that has gone raises
// SIGPIPE, which would end the whole program. Blocked on the server's thread, where every TLS
// read and write happens, such a write fails with EPIPE instead and only its connection ends.
void blockBrokenPipeSignal() {
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
}

// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds acceptPause{100};

}  // namespace

// The listening socket and its connections, on the server's thread.
class Server::Listener : public QObject {
 public:
  Listener(Router& router, std::shared_ptr<Shared> shared, std::chrono::milliseconds deadline)
      : router_(router), shared_(std::move(shared)), deadline_(deadline), scratch_(maxRead) {}
  ~Listener() override { closeListener(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on 127.0.0.1 at `port` and reports "ready", or "failed(<reason>)".
  void listenOn(std::shared_ptr<const TlsContext> context, std::uint16_t port);
  // Closes the listening socket; accepted connections go on to their answer or deadline. Once
  // none is left, the Server is told that it has drained.
  void stop();
  // Sends the Router's answer to connection `id`, when it is still there.
  void respond(std::uint64_t id, const HTTPResponse& response) {
    const auto it = connections_.find(id);
    if (it != connections_.end()) it->second->respond(response);
  }

 private:
  void accept();
  void admit(int fd);
  void handle(std::uint64_t id, HTTPRequest request);
  void answered(std::uint64_t id);
  void ended(std::uint64_t id);
  void closeListener();
  void reportDrainedIfDone();

  Router& router_;
  const std::shared_ptr<Shared> shared_;
  const std::chrono::milliseconds deadline_;
  std::vector<std::uint8_t> scratch_;
  std::shared_ptr<const TlsContext> context_;
  int fd_ = -1;
  QSocketNotifier* acceptable_ = nullptr;             // child
  std::map<std::uint64_t, Connection*> connections_;  // children
  // Connections whose answer is sent, waiting for their peer to close; they hold no slot.
  std::set<std::uint64_t> lingering_;
  std::uint64_t nextId_ = 0;
  bool stopped_ = false;
  bool drainedReported_ = false;
};

struct Server::Shared {
  std::mutex mutex;
  Server* server = nullptr;              // null once the Server is going
  QObject* main = nullptr;               // null once the Server is going
  Server::Listener* listener = nullptr;  // null once the Server is going
  std::atomic<int> open{0};

  // Runs `work` on the Server's thread, unless the Server is gone.
  void toMain(std::function<void(Server&)> work) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (main == nullptr) return;
    Server* target = server;
    QMetaObject::invokeMethod(
        main, [target, work = std::move(work)] { work(*target); }, Qt::QueuedConnection);
  }
  // Starts `work` as a task on the Server's thread, unless the Server is gone.
  void startOnMain(std::function<QCoro::Task<>()> work) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (main != nullptr) Async::start(main, std::move(work));
  }
  // Runs `work` on the server's thread, unless the Server is gone.
  void toListener(std::function<void(Listener&)> work) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (listener == nullptr) return;
    Listener* target = listener;
    QMetaObject::invokeMethod(
        target, [target, work = std::move(work)] { work(*target); }, Qt::QueuedConnection);
  }
};

void Server::Listener::listenOn(std::shared_ptr<const TlsContext> context, std::uint16_t port) {
  const auto fail = [this](int error) {
    closeListener();
    const std::string reason = std::strerror(error);
    shared_->toMain([reason](Server& server) { server.report("failed(" + reason + ")"); });
  };
  context_ = std::move(context);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(errno);
  if (!bindLoopback(fd_, port) || ::listen(fd_, SOMAXCONN) != 0) return fail(errno);
  acceptable_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  QObject::connect(acceptable_, &QSocketNotifier::activated, this, [this] { accept(); });
  shared_->toMain([](Server& server) { server.report("ready"); });
}

void Server::Listener::accept() {
  while (fd_ >= 0) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      admit(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The pending connection stays queued; accepting again at once would only spin.
      acceptable_->setEnabled(false);
      QTimer::singleShot(acceptPause, this, [this] {
        if (acceptable_ != nullptr) acceptable_->setEnabled(true);
      });
    }
    return;
  }
}

void Server::Listener::admit(int fd) {
  if (shared_->open.load() >= maxConnections) {
    ::close(fd);
    return;
  }
  // The answer and close_notify leave as soon as they are written.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SSL* ssl = context_->newSession(fd);
  if (ssl == nullptr) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = nextId_++;
  shared_->open.fetch_add(1);
  Connection::Hooks hooks{
      [this, id](HTTPRequest request) { handle(id, std::move(request)); },
      [this, id] { answered(id); },
      [this, id] { ended(id); },
  };
  connections_.emplace(
      id, new Connection(fd, ssl, router_, deadline_, scratch_, std::move(hooks), this));
}

void Server::Listener::handle(std::uint64_t id, HTTPRequest request) {
  auto work = [router = &router_, shared = shared_, id,
               request = std::move(request)]() mutable -> QCoro::Task<> {
    HTTPResponse response;
    try {
      QCoro::Task<HTTPResponse> answer = router->handle(std::move(request));
      response = co_await std::move(answer);
    } catch (...) {
      // handle() fails only when memory runs out; the client still gets an answer.
      response = HTTPResponse{500, {}, {}};
    }
    auto send = [id, response = std::move(response)](Listener& listener) {
      listener.respond(id, response);
    };
    shared->toListener(std::move(send));
  };
  shared_->startOnMain(std::move(work));
}

// A connection whose answer is sent is done for its client, so its slot is free for the next
// one: a client that connects again right after reading an answer is never refused because the
// server has not yet seen it close. Lingering sockets are bounded on their own: past
// maxConnections of them the oldest is closed at once.
void Server::Listener::answered(std::uint64_t id) {
  lingering_.insert(id);
  shared_->open.fetch_sub(1);
  if (lingering_.size() > static_cast<std::size_t>(maxConnections)) {
    const std::uint64_t oldest = *lingering_.begin();
    connections_.at(oldest)->close();
  }
}

void Server::Listener::ended(std::uint64_t id) {
  connections_.erase(id);
  if (lingering_.erase(id) == 0) shared_->open.fetch_sub(1);
  reportDrainedIfDone();
}

void Server::Listener::stop() {
  stopped_ = true;
  closeListener();
  reportDrainedIfDone();
}

void Server::Listener::closeListener() {
  delete acceptable_;
  acceptable_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Server::Listener::reportDrainedIfDone() {
  if (!stopped_ || !connections_.empty() || drainedReported_) return;
  drainedReported_ = true;
  shared_->toMain([](Server& server) { server.drained(); });
}

Server::Server(Router& router, LocalCertificate::Identity identity, std::uint16_t port,
               std::chrono::milliseconds deadline)
    : identity_(std::move(identity)), port_(port), shared_(std::make_shared<Shared>()) {
  shared_->server = this;
  shared_->main = &mainContext_;
  listener_ = new Listener(router, shared_, deadline);
  listener_->moveToThread(&thread_);
  shared_->listener = listener_;
  thread_.setObjectName(QStringLiteral("kelm.vododidizor.server"));
  // Runs on the new thread before its event loop starts.
  QObject::connect(&thread_, &QThread::started, [] { blockBrokenPipeSignal(); });
  thread_.start();
}

Server::~Server() {
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->server = nullptr;
    shared_->main = nullptr;
    shared_->listener = nullptr;
  }
  Listener* listener = listener_;
  QMetaObject::invokeMethod(
      listener, [listener] { delete listener; }, Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

void Server::report(const std::string& state) {
  if (!stopped_ && onState_) onState_(state);
}

void Server::drained() {
  drained_ = true;
  announceDrained();
}

void Server::announceDrained() {
  if (!drained_ || !stopFinished_ || drainedAnnounced_ || !onDrained_) return;
  drainedAnnounced_ = true;
  // From the event loop, never from inside a call into the Server.
  QTimer::singleShot(0, &mainContext_, [this] { onDrained_(); });
}

void Server::start() {
  KELM_REQUIRE(!started_);
  auto context = std::make_shared<const TlsContext>(identity_);
  started_ = true;
  const std::uint16_t port = port_;
  shared_->toListener([context = std::move(context), port](Listener& listener) {
    listener.listenOn(context, port);
  });
}

QCoro::Task<> Server::stop() {
  if (stopped_) co_return;
  stopped_ = true;
  if (!started_) {
    drained_ = true;
    stopFinished_ = true;
    announceDrained();
    co_return;
  }
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  auto flag = std::make_shared<OnceFlag>();
  auto resume = [promise, flag] {
    if (flag->claim()) promise->finish();
  };
  QFuture<void> done = promise->future();
  auto closeListener = [resume](Listener& listener) {
    listener.stop();
    resume();
  };
  shared_->toListener(std::move(closeListener));
  QTimer::singleShot(stopGrace, &mainContext_, resume);
  // The Server may be destroyed while this waits (its owner goes away meanwhile): then nothing of
  // it is touched afterwards. Both the destructor and this resumption run on the Server's thread.
  const std::shared_ptr<Shared> shared = shared_;
  co_await done;
  if (shared->server == nullptr) co_return;
  stopFinished_ = true;
  announceDrained();
}

bool Server::bindLoopback(int fd, std::uint16_t port) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

int Server::openConnections() const { return shared_->open.load(); }

}  // namespace BridgeKit
