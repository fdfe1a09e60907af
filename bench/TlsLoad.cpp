// A load client for HTTPS servers on this machine: each of N clients, one thread each, opens a
// connection, makes a TLS handshake (a full one every time, or resuming the session of its
// previous connection), sends one request, reads the answer to its end and closes, again and
// again for the given time. It measures what a web page that polls the bridge costs, one
// connection per request, and lets the same figure be taken of another server.
//
// Usage: TlsLoad HOST PORT CLIENTS SECONDS new|resume REQUEST-FILE
//   REQUEST-FILE holds the request's bytes as sent, e.g. "GET /v1/status HTTP/1.1\r\n...\r\n\r\n".
// Prints one line: requests seconds errors resumed median-ms p99-ms, where errors counts failed
// connections, handshakes and reads and answers that are not "HTTP/1.1 200", and resumed counts
// the handshakes that resumed a session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  std::mutex mutex;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::uint64_t resumed = 0;
  std::vector<double> latenciesMs;
};

struct Options {
  sockaddr_in address{};
  bool resume = false;
  std::string request;
  Clock::time_point end;
};

int connectTo(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a new connection. True when it was answered "HTTP/1.1 200"; `session` is
// replaced by this connection's session when it has one to resume.
bool exchange(SSL_CTX* context, const Options& options, SSL_SESSION*& session, bool& reused) {
  const int fd = connectTo(options.address);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(context);
  bool ok = false;
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1) {
    if (options.resume && session != nullptr) SSL_set_session(ssl, session);
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, options.request.data(), static_cast<int>(options.request.size())) ==
            static_cast<int>(options.request.size())) {
      reused = SSL_session_reused(ssl) == 1;
      std::string answer;
      char buffer[16384];
      int n;
      while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
      // The answer ends with the server's close_notify or its FIN.
      const int error = SSL_get_error(ssl, n);
      ok = (error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL) &&
           answer.starts_with("HTTP/1.1 200");
      if (ok && options.resume) {
        // Read after the answer: a TLS 1.3 server's ticket comes after its handshake.
        if (SSL_SESSION* next = SSL_get1_session(ssl)) {
          if (session != nullptr) SSL_SESSION_free(session);
          session = next;
        }
      }
      SSL_shutdown(ssl);
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

void client(SSL_CTX* context, const Options& options, Totals& totals) {
  std::uint64_t requests = 0, errors = 0, resumed = 0;
  std::vector<double> latencies;
  SSL_SESSION* session = nullptr;
  while (Clock::now() < options.end) {
    const Clock::time_point start = Clock::now();
    bool reused = false;
    const bool ok = exchange(context, options, session, reused);
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    if (ok) {
      ++requests;
      resumed += reused ? 1 : 0;
      latencies.push_back(took.count());
    } else {
      ++errors;
    }
  }
  if (session != nullptr) SSL_SESSION_free(session);
  const std::lock_guard<std::mutex> lock(totals.mutex);
  totals.requests += requests;
  totals.errors += errors;
  totals.resumed += resumed;
  totals.latenciesMs.insert(totals.latenciesMs.end(), latencies.begin(), latencies.end());
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at =
      values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: TlsLoad HOST PORT CLIENTS SECONDS new|resume REQUEST-FILE\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) usage();
  // A connection the server closed at once (it had no free slot) is an error, not the end.
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  options.address.sin_family = AF_INET;
  options.address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &options.address.sin_addr) != 1) usage();
  const int clients = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const std::string_view mode = argv[5];
  if (clients < 1 || seconds <= 0 || (mode != "new" && mode != "resume")) usage();
  options.resume = mode == "resume";
  std::ifstream file(argv[6], std::ios::binary);
  options.request.assign(std::istreambuf_iterator<char>(file), {});
  if (!file || options.request.empty()) usage();

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // Sessions are kept by each client itself, one at a time.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);

  Totals totals;
  const Clock::time_point start = Clock::now();
  options.end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(client, context, std::cref(options), std::ref(totals));
  }
  for (std::thread& thread : threads) thread.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  SSL_CTX_free(context);

  std::printf("%llu %.3f %llu %llu %.3f %.3f\n", static_cast<unsigned long long>(totals.requests),
              took.count(), static_cast<unsigned long long>(totals.errors),
              static_cast<unsigned long long>(totals.resumed), percentile(totals.latenciesMs, 0.5),
              percentile(totals.latenciesMs, 0.99));
  return 0;
}
