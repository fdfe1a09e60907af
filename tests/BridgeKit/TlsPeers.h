#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/RunTask.h"

// TLS peers on OpenSSL for the listener's tests: a client whose protocol versions, security level,
// offered session and way of ending can be chosen, and a permissive server that shows what such a
// client can do against a server that allows it. Both block, so they run on threads of their own
// while the test's thread keeps its event loop (the Router's thread) going.
namespace BridgeKit::testing {

using SessionPtr = std::shared_ptr<SSL_SESSION>;

// How the client finishes its sending side after its request.
enum class End { open, tcp, tls };

struct TlsOptions {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = 0;  // the newest OpenSSL has
  // Security level 0 and no version floor of the configuration: TLS 1.0 and 1.1 are offered.
  bool permissive = false;
  SessionPtr session{};  // offered for resumption
  std::string request{};
  End end = End::open;
};

struct TlsOutcome {
  bool connected = false;
  bool handshake = false;
  bool reused = false;
  std::string answer;          // everything read until the peer closed
  SessionPtr session;          // the session to offer next time
  QByteArray peerCertificate;  // the server's certificate, DER
};

namespace detail {

// Reads and writes on `fd` give up after this long, so that a peer that never closes fails the
// test instead of hanging it.
constexpr std::chrono::seconds ioLimit{20};

inline void limitIo(int fd) {
  timeval limit{ioLimit.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

inline int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  limitIo(fd);
  return fd;
}

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

inline void allowOldVersions(SSL_CTX* context, int minVersion, int maxVersion) {
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(context, minVersion);
  SSL_CTX_set_max_proto_version(context, maxVersion);
}

}  // namespace detail

// One connection to 127.0.0.1:`port`: handshake, the request, the chosen end, then everything
// the server sends until it closes. Blocks.
inline TlsOutcome tlsExchange(std::uint16_t port, const TlsOptions& options) {
  TlsOutcome outcome;
  const int fd = detail::connectTo(port);
  if (fd < 0) return outcome;
  outcome.connected = true;
  detail::ContextPtr context(SSL_CTX_new(TLS_client_method()));
  if (options.permissive) {
    detail::allowOldVersions(context.get(), options.minVersion, options.maxVersion);
  } else {
    SSL_CTX_set_min_proto_version(context.get(), options.minVersion);
    SSL_CTX_set_max_proto_version(context.get(), options.maxVersion);
  }
  SSL* ssl = SSL_new(context.get());
  SSL_set_fd(ssl, fd);
  if (options.session) SSL_set_session(ssl, options.session.get());
  outcome.handshake = SSL_connect(ssl) == 1;
  if (outcome.handshake) {
    outcome.reused = SSL_session_reused(ssl) == 1;
    if (X509* peer = SSL_get0_peer_certificate(ssl)) {
      unsigned char* der = nullptr;
      const int length = i2d_X509(peer, &der);
      if (length > 0) outcome.peerCertificate = QByteArray(reinterpret_cast<char*>(der), length);
      OPENSSL_free(der);
    }
    if (!options.request.empty()) {
      SSL_write(ssl, options.request.data(), static_cast<int>(options.request.size()));
    }
    if (options.end == End::tls) SSL_shutdown(ssl);
    if (options.end == End::tcp) ::shutdown(fd, SHUT_WR);
    char bytes[16384];
    for (int n; (n = SSL_read(ssl, bytes, sizeof bytes)) > 0;) outcome.answer.append(bytes, n);
    outcome.session = SessionPtr(SSL_get1_session(ssl), SSL_SESSION_free);
    // Marks the connection as properly ended without writing to a socket the server may have
    // closed; OpenSSL makes the session of a connection freed without that not resumable.
    SSL_set_quiet_shutdown(ssl, 1);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
  return outcome;
}

// A connection that sends its request, reads its answer and then keeps its socket open until it
// is destroyed, as a client does that has what it wanted and lets its socket go later. Its
// handshake blocks this thread while the server's thread answers it; its reads never block.
class IdlePeer {
 public:
  IdlePeer(std::uint16_t port, const std::string& request)
      : fd_(detail::connectTo(port)), context_(SSL_CTX_new(TLS_client_method())) {
    if (fd_ < 0) return;
    ssl_ = SSL_new(context_.get());
    SSL_set_fd(ssl_, fd_);
    sent_ = SSL_connect(ssl_) == 1 &&
            SSL_write(ssl_, request.data(), static_cast<int>(request.size())) ==
                static_cast<int>(request.size());
    // From here on reads must not wait: the answer comes from this thread's event loop, and a
    // session ticket alone would otherwise hold a read until more data came.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~IdlePeer() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  IdlePeer(const IdlePeer&) = delete;
  IdlePeer& operator=(const IdlePeer&) = delete;

  bool sent() const { return sent_; }
  // Drops the connection with a TCP reset, as a client that goes away in the middle does.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }
  // Reads what has arrived; true once the server has ended the answer with its close_notify.
  bool answered() {
    if (!sent_) return false;
    char bytes[16384];
    int n;
    while ((n = SSL_read(ssl_, bytes, sizeof bytes)) > 0) answer_.append(bytes, n);
    return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
  }
  const std::string& answer() const { return answer_; }

 private:
  int fd_;
  detail::ContextPtr context_;
  SSL* ssl_ = nullptr;
  bool sent_ = false;
  std::string answer_;
};

// runUntil for a condition that another thread makes true without posting an event to this one
// (a counter, a future): a timer wakes this thread's event loop every few milliseconds to look.
inline bool runUntilSeen(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = TestSupport::defaultTimeout) {
  QTimer tick;
  tick.start(std::chrono::milliseconds(2));
  return TestSupport::runUntil(done, timeout);
}

// tlsExchange on a thread of its own, while this thread's event loop runs.
inline TlsOutcome exchangeWhileServing(std::uint16_t port, const TlsOptions& options) {
  std::future<TlsOutcome> done =
      std::async(std::launch::async, [port, options] { return tlsExchange(port, options); });
  runUntilSeen([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
               detail::ioLimit * 2);
  return done.get();
}

// The first flight of a TLS client, as bytes: the ClientHello.
inline std::string clientHello() {
  detail::ContextPtr context(SSL_CTX_new(TLS_client_method()));
  SSL* ssl = SSL_new(context.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(out, &bytes);
  std::string hello(bytes, static_cast<std::size_t>(size));
  SSL_free(ssl);
  return hello;
}

// A plain OpenSSL server on a free port of 127.0.0.1 that accepts one connection and completes
// a handshake of TLS 1.0 or 1.1 at security level 0, then closes.
class OldTlsServer {
 public:
  OldTlsServer(const QSslCertificate& certificate, const QSslKey& key) {
    context_.reset(SSL_CTX_new(TLS_server_method()));
    detail::allowOldVersions(context_.get(), TLS1_VERSION, TLS1_1_VERSION);
    const QByteArray certificatePem = certificate.toPem();
    const QByteArray keyPem = key.toPem();
    BIO* certificateBio =
        BIO_new_mem_buf(certificatePem.constData(), static_cast<int>(certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size()));
    X509* x509 = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(context_.get(), x509), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context_.get(), pkey), 1);
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(certificateBio);
    BIO_free(keyBio);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    serving_ = std::thread([this] { serveOne(); });
  }
  ~OldTlsServer() {
    ::shutdown(listener_, SHUT_RDWR);
    serving_.join();
    ::close(listener_);
  }
  OldTlsServer(const OldTlsServer&) = delete;
  OldTlsServer& operator=(const OldTlsServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serveOne() {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(detail::ioLimit.count() * 1000)) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    detail::limitIo(fd);
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  detail::ContextPtr context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread serving_;
};

}  // namespace BridgeKit::testing
