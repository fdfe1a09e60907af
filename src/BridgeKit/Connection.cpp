#include "BridgeKit/Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "BridgeKit/Router.h"

namespace BridgeKit {

Connection::Connection(int fd, SSL* ssl, const Router& router, std::chrono::milliseconds deadline,
                       std::vector<std::uint8_t>& scratch, Hooks hooks, QObject* parent)
    : QObject(parent),
      fd_(fd),
      ssl_(ssl),
      router_(router),
      scratch_(scratch),
      hooks_(std::move(hooks)),
      readable_(fd, QSocketNotifier::Read) {
  QObject::connect(&readable_, &QSocketNotifier::activated, this, [this] { advance(); });
  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5% early
  QObject::connect(&deadline_, &QTimer::timeout, this, [this] { close(); });
  linger_.setSingleShot(true);
  QObject::connect(&linger_, &QTimer::timeout, this, [this] { close(); });
  deadline_.start(deadline);
}

Connection::~Connection() {
  readable_.setEnabled(false);
  if (writable_) writable_->setEnabled(false);
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

void Connection::respond(const HTTPResponse& response) {
  if (stage_ == Stage::handling) answer(response);
}

void Connection::advance() {
  switch (stage_) {
    case Stage::reading:
      return read();
    case Stage::answering:
      return write();
    case Stage::lingering:
      return discard();
    case Stage::handling:
    case Stage::closed:
      return watch(false, false);
  }
}

void Connection::read() {
  // The handshake runs inside SSL_read. Each read takes what OpenSSL has decrypted, at most
  // scratch_.size() bytes; reading stops as soon as the request is complete.
  while (stage_ == Stage::reading) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, scratch_.data(), static_cast<int>(scratch_.size()));
    if (n <= 0) {
      const int error = SSL_get_error(ssl_, n);
      // The end of the peer's input (close_notify or FIN) or a failure before the request is
      // complete: it can never complete, so the slot is freed at once.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return close();
      return await(error);
    }
    buffer_.insert(buffer_.end(), scratch_.begin(), scratch_.begin() + n);
    if (!head_) {
      HTTPRequest::HeadParse parsed = HTTPRequest::parseHead(buffer_);
      if (const std::optional<int> status = parsed.badStatus()) {
        return answer(HTTPResponse{*status, {}, {}});
      }
      HTTPRequest::Head* head = parsed.head();
      if (head == nullptr) continue;
      if (std::optional<HTTPResponse> refusal = router_.precheck(*head)) return answer(*refusal);
      buffer_.reserve(static_cast<std::size_t>(head->bodyStart + head->contentLength));
      head_ = std::move(*head);
    }
    if (buffer_.size() >= static_cast<std::size_t>(head_->bodyStart + head_->contentLength)) {
      return dispatch();
    }
  }
}

void Connection::dispatch() {
  deadline_.stop();
  stage_ = Stage::handling;
  // Reading stays watched: a peer that waits quietly for its answer costs no change of the
  // notifier, and one that sends more meanwhile turns it off in advance().
  const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(head_->bodyStart);
  std::vector<std::uint8_t> body(start, start + static_cast<std::ptrdiff_t>(head_->contentLength));
  HTTPRequest request(std::move(head_->method), std::move(head_->path), std::move(head_->headers),
                      std::move(body));
  buffer_ = {};
  head_.reset();
  hooks_.request(std::move(request));
}

void Connection::answer(const HTTPResponse& response) {
  deadline_.stop();
  stage_ = Stage::answering;
  buffer_ = {};
  head_.reset();
  out_ = response.serialized();
  written_ = 0;
  // The answer, close_notify and the FIN leave together: the FIN flushes what the cork held.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  write();
}

void Connection::write() {
  while (written_ < out_.size()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, out_.data() + written_, static_cast<int>(out_.size() - written_));
    if (n <= 0) return await(SSL_get_error(ssl_, n));
    written_ += static_cast<std::size_t>(n);
  }
  if (!shutdownSent_) {
    // close_notify after the answer: the peer knows the answer is whole. The peer's own
    // close_notify is not waited for.
    ERR_clear_error();
    const int done = SSL_shutdown(ssl_);
    if (done < 0) return await(SSL_get_error(ssl_, done));
    shutdownSent_ = true;
  }
  out_ = {};
  ::shutdown(fd_, SHUT_WR);
  stage_ = Stage::lingering;
  linger_.start(linger);
  hooks_.answered();
  if (stage_ == Stage::lingering) discard();
}

void Connection::discard() {
  for (;;) {
    const ssize_t n = ::recv(fd_, scratch_.data(), scratch_.size(), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return watch(true, false);
    return close();
  }
}

void Connection::await(int error) {
  if (error == SSL_ERROR_WANT_READ) return watch(true, false);
  if (error == SSL_ERROR_WANT_WRITE) return watch(false, true);
  close();
}

void Connection::watch(bool readable, bool writable) {
  if (readable_.isEnabled() != readable) readable_.setEnabled(readable);
  if (writable && !writable_) {
    writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    QObject::connect(writable_.get(), &QSocketNotifier::activated, this, [this] { advance(); });
    return;
  }
  if (writable_ && writable_->isEnabled() != writable) writable_->setEnabled(writable);
}

void Connection::close() {
  if (stage_ == Stage::closed) return;
  stage_ = Stage::closed;
  watch(false, false);
  deadline_.stop();
  linger_.stop();
  SSL_free(ssl_);
  ssl_ = nullptr;
  ::close(fd_);
  fd_ = -1;
  deleteLater();
  hooks_.ended();
}

}  // namespace BridgeKit
