#pragma once

#include <memory>

#include "BridgeKit/LocalCertificate.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace BridgeKit {

// The listener's TLS settings for one served identity, made once and shared by every connection:
// the certificate and private key, TLS 1.2 as the oldest version, OpenSSL's default cipher
// preference, and both the server session cache and session tickets, so that a browser that
// connects again resumes its session instead of making a new one.
//
// Threads: made on any thread; newSession may then be called from any thread.
class TlsContext {
 public:
  // Throws LocalCertificate::Failure identity(-50) when the identity cannot serve TLS (no
  // certificate, no private key, or a key that does not belong to the certificate).
  explicit TlsContext(const LocalCertificate::Identity& identity);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A server-side TLS connection over the connected socket `fd`, which the caller keeps owning;
  // null when OpenSSL runs out of memory. The caller frees it with SSL_free.
  SSL* newSession(int fd) const;

 private:
  struct Free {
    void operator()(SSL_CTX* context) const;
  };
  std::unique_ptr<SSL_CTX, Free> context_;
};

}  // namespace BridgeKit
