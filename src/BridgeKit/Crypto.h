#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct evp_pkey_st;

namespace BridgeKit::Crypto {

using Bytes = std::vector<std::uint8_t>;

Bytes sha1(std::span<const std::uint8_t> bytes);
Bytes sha256(std::span<const std::uint8_t> bytes);

// `count` bytes from the system's cryptographically secure random source.
// REQUIRES: the source works (a machine without one cannot make keys at all).
Bytes randomBytes(std::size_t count);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string hex(std::span<const std::uint8_t> bytes);

// An ECDSA P-256 private key held in memory. Movable, not copyable. Every failure is reported as
// a text describing OpenSSL's error; none throws.
class ECKey {
 public:
  // A new random key, or nullopt with the reason in *error.
  static std::optional<ECKey> generate(std::string* error);
  // The key from PKCS#8 PEM text; nullopt when it is not a P-256 private key.
  static std::optional<ECKey> fromPEM(const std::string& pem);

  ECKey(ECKey&&) noexcept;
  ECKey& operator=(ECKey&&) noexcept;
  ~ECKey();

  // The public key as the 65-byte uncompressed point 04 X Y; nullopt with the reason in *error.
  std::optional<Bytes> publicPoint(std::string* error) const;
  // ECDSA over SHA-256 of `message`, as DER SEQUENCE { r, s }; nullopt with the reason in *error.
  std::optional<Bytes> sign(std::span<const std::uint8_t> message, std::string* error) const;
  // The private key as unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
  std::optional<std::string> pkcs8PEM(std::string* error) const;
  // Whether the DER certificate carries this key's public half.
  bool matchesCertificate(std::span<const std::uint8_t> certificateDER) const;

 private:
  explicit ECKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

// The text of OpenSSL's most recent error on this thread (and clears the queue), prefixed with
// `what`.
std::string openSSLError(const char* what);

}  // namespace BridgeKit::Crypto
