#include "BridgeKit/TlsContext.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>

namespace BridgeKit {

namespace {

// Sessions of this context are resumed only by this context.
constexpr unsigned char sessionIdContext[] = "kelm.vododidizor.server";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> memory(const QByteArray& bytes) {
  return std::unique_ptr<BIO, BioFree>(
      BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

}  // namespace

void TlsContext::Free::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

TlsContext::TlsContext(const LocalCertificate::Identity& identity) {
  const auto unusable = [] { return LocalCertificate::Failure::identity(-50); };
  if (identity.certificate.isNull() || identity.privateKey.isNull() ||
      identity.privateKey.type() != QSsl::PrivateKey) {
    throw unusable();
  }
  const QByteArray certificatePem = identity.certificate.toPem();
  const QByteArray keyPem = identity.privateKey.toPem();
  const auto certificateBio = memory(certificatePem);
  const auto keyBio = memory(keyPem);
  if (!certificateBio || !keyBio) throw unusable();
  const std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  context_.reset(SSL_CTX_new(TLS_server_method()));
  if (!certificate || !key || !context_) throw unusable();
  SSL_CTX* const context = context_.get();
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(context, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1 ||
      SSL_CTX_set_session_id_context(context, sessionIdContext, sizeof sessionIdContext - 1) != 1) {
    throw unusable();
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  // Only TLS 1.2 clients without tickets use the cache; a desktop has a few such clients, and
  // OpenSSL's default of 20480 sessions would let any local program grow it by megabytes.
  SSL_CTX_sess_set_cache_size(context, 1024);
  SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
  // One TLS 1.3 ticket per connection, not two: a page polls over one connection at a time.
  SSL_CTX_set_num_tickets(context, 1);
  // Answers go out in as many writes as the socket takes, from a buffer that may move between
  // them.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsContext::~TlsContext() = default;

SSL* TlsContext::newSession(int fd) const {
  SSL* ssl = SSL_new(context_.get());
  if (ssl == nullptr) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_accept_state(ssl);
  return ssl;
}

}  // namespace BridgeKit
