#pragma once

#include <cstdint>
#include <string>

#include <QCoroTask>

namespace KelmVododIdizor {

// Asks whatever listens on 127.0.0.1 at a port for the bridge's status, the way the web page
// does (GET /v1/status over HTTPS with the web application's Origin), to tell the bridge from
// another program and from nothing at all. Any certificate is accepted; the answer names the
// one served.
class ListenerProbe {
 public:
  struct Answer {
    enum class Kind { nothing, bridge, other };
    Kind kind = Kind::nothing;
    // bridge: the version it reports; other: what was seen instead of the bridge's answer.
    std::string detail;
    // The lower-case SHA-256 of the certificate served; empty when none was.
    std::string fingerprint;
    bool operator==(const Answer&) const = default;
  };

  static constexpr double defaultTimeout = 3.0;

  // REQUIRES: main thread (or a thread with an event loop); timeoutSeconds > 0.
  static QCoro::Task<Answer> ask(std::uint16_t port, std::string origin,
                                 double timeoutSeconds = defaultTimeout);
};

}  // namespace KelmVododIdizor
