#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "BridgeKit/HTTPRequest.h"
#include "BridgeKit/HTTPResponse.h"

typedef struct ssl_st SSL;

namespace BridgeKit {

class Router;

// One accepted TLS connection of the listener, driven by the event loop of the thread it lives on:
// completes the handshake, reads one HTTP request (the head until it is complete, Router::precheck
// before the body, the body into a buffer reserved once), hands it on, writes the answer, then
// closes. A request that is not complete when its deadline (counted from acceptance) passes, or
// when the peer finishes sending, is dropped without an answer; a complete one is answered even
// when the peer has finished its sending side, by TCP FIN or TLS close_notify. Bytes after the
// request are never read as a request.
//
// After the answer the connection sends close_notify and its TCP FIN, then discards what the peer
// still sends until the peer closes (or `linger` passes), so that unread bytes never reset the
// connection under the answer.
class Connection : public QObject {
 public:
  struct Hooks {
    // A complete request; the connection waits for respond().
    std::function<void(HTTPRequest)> request;
    // The answer and the connection's own close are sent; what is left is waiting for the peer
    // to close (lingering). Not called for a connection that closes without an answer.
    std::function<void()> answered;
    // The connection has closed its socket; it deletes itself from the event loop afterwards.
    std::function<void()> ended;
  };

  static constexpr std::chrono::milliseconds linger{1000};

  // Takes ownership of the non-blocking socket `fd` and of `ssl`, which is set up on it in accept
  // state. `scratch` is where reads land before they join the request; it is shared by the
  // connections of one thread and has room for one read.
  // REQUIRES: router, scratch and parent outlive the connection.
  Connection(int fd, SSL* ssl, const Router& router, std::chrono::milliseconds deadline,
             std::vector<std::uint8_t>& scratch, Hooks hooks, QObject* parent);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes `response` and closes. Ignored unless a request was handed on and not yet answered.
  void respond(const HTTPResponse& response);

  // Closes the socket now, at whatever stage; `ended` follows. Ignored once closed.
  void close();

 private:
  enum class Stage { reading, handling, answering, lingering, closed };

  void advance();
  void read();
  void dispatch();
  void answer(const HTTPResponse& response);
  void write();
  void discard();
  // Waits for the socket to become readable or writable, as OpenSSL asked with `error`; closes on
  // any other error.
  void await(int error);
  void watch(bool readable, bool writable);

  int fd_;
  SSL* ssl_;
  const Router& router_;
  std::vector<std::uint8_t>& scratch_;
  Hooks hooks_;
  QSocketNotifier readable_;
  // Made the first time a write has to wait: most answers fit in the socket's buffer. Each change
  // of a notifier wakes the thread's event loop once more, so both change only when needed.
  std::unique_ptr<QSocketNotifier> writable_;
  QTimer deadline_;
  QTimer linger_;
  Stage stage_ = Stage::reading;
  std::vector<std::uint8_t> buffer_;
  std::optional<HTTPRequest::Head> head_;
  std::vector<std::uint8_t> out_;
  std::size_t written_ = 0;
  bool shutdownSent_ = false;
};

}  // namespace BridgeKit
