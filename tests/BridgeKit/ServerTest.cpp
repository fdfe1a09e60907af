/*
 * Runs a real Server over TLS on a free loopback port and talks to it in two ways. One is Client,
 * a QSslSocket built on a socket the test opened itself; the other is the lower-level peers from
 * TlsPeers. Each ServerTest starts a server whose router records the thread its printer provider
 * runs on, and stops it after the test. The tests check one answer per connection, refusal from
 * the head alone, how stalled or abandoned requests are dropped, the connection limit, TLS version
 * and session rules, and what start and stop report.
 */
#include "BridgeKit/Server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPromise>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>

#include "BridgeKit/LocalCertificate.h"
#include "BridgeKit/Router.h"
#include "CertificateFixture.h"
#include "RouterFixture.h"
#include "TlsPeers.h"
#include "support/FakeBridgePrinter.h"
#include "support/RunTask.h"

namespace BridgeKit {
namespace {

using namespace std::chrono_literals;
using TestSupport::runTask;
using TestSupport::runUntil;

// The short request deadline, used only where a test waits for it to pass.
constexpr auto kDeadline = 300ms;
// Tests that expect an answer run with a deadline they cannot reach even on a loaded machine (16
// handshakes under the sanitizers can take longer than kDeadline).
constexpr auto kNoDeadline = 60s;

// Pairs the server's identity with the certificate the clients trust.
struct TestIdentity {
  LocalCertificate::Identity identity;
  QSslCertificate certificate;
};

// Made once per program inside a temporary home and shared, so every server presents, and every
// client trusts, the same certificate. The key is read back from its PKCS#8 PEM as an EC private
// key.
const TestIdentity& testIdentity() {
  static const TestIdentity made = [] {
    testing::TempHome home;
    LocalCertificate::Made m = LocalCertificate::make(false, std::chrono::system_clock::now());
    const std::optional<std::string> pem = m.key.pkcs8PEM(nullptr);
    const QSslKey key(QByteArray::fromStdString(pem.value_or("")), QSsl::Ec, QSsl::Pem,
                      QSsl::PrivateKey);
    return TestIdentity{{m.certificate, key}, m.certificate};
  }();
  return made;
}

// Listening on port 0 lets the system choose an unused port; the probe closes as it goes out of
// scope, so a server can take the port.
std::uint16_t freePort() {
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  return probe.serverPort();
}

// A TLS client on a socket of its own, so that it can finish its sending side (shutdown) and keep
// reading, as browsers and command-line clients may do.
class Client {
 public:
  // Plain mode connects without starting a handshake, for peers that never begin TLS.
  enum class Mode { tls, plain };
  explicit Client(std::uint16_t port, QSsl::SslProtocol protocol = QSsl::TlsV1_2OrLater,
                  const char* address = "127.0.0.1", Mode mode = Mode::tls) {
    // The socket is connected outside Qt, so a refused connection shows at once in connected_, and
    // the test keeps the descriptor for shutdown().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (!connected_) return;
    // Everything that arrives is appended as it comes, since the server closes right after
    // answering.
    QObject::connect(&socket_, &QSslSocket::readyRead,
                     [this] { received_ += socket_.readAll().toStdString(); });
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({testIdentity().certificate});
    configuration.setProtocol(protocol);
    socket_.setSslConfiguration(configuration);
    socket_.setPeerVerifyName(QStringLiteral("127.0.0.1"));
    // From here the QSslSocket uses this descriptor.
    EXPECT_TRUE(socket_.setSocketDescriptor(fd_));
    // Writes made before the handshake ends are held by the socket and sent once it is encrypted.
    if (mode == Mode::tls) socket_.startClientEncryption();
  }
  // A connected descriptor is closed through the socket's abort(); otherwise the test closes it
  // itself.
  ~Client() {
    if (connected_) {
      socket_.abort();
    } else {
      ::close(fd_);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool waitEncrypted() {
    // Stops waiting as soon as the connection ends, so a server that closes during the handshake
    // gives false rather than a long wait.
    return runUntil([this] { return socket_.isEncrypted() || ended(); }) && socket_.isEncrypted();
  }
  void send(const std::string& bytes) { socket_.write(bytes.data(), std::ssize(bytes)); }
  // Finishes the sending side once everything written has reached the kernel.
  void finishSending() {
    // Qt may still hold unsent plain and encrypted bytes; shutting down the descriptor before they
    // drain would cut off the request.
    runUntil(
        [this] { return socket_.bytesToWrite() == 0 && socket_.encryptedBytesToWrite() == 0; });
    // Only the writing side closes, so the answer can still be read.
    ASSERT_EQ(::shutdown(fd_, SHUT_WR), 0);
  }
  bool ended() const { return socket_.state() == QAbstractSocket::UnconnectedState; }
  // Everything the server sent until it closed the connection.
  std::string answer() {
    // Waits for the server to close, then takes whatever is left unread.
    runUntil([this] { return ended(); });
    received_ += socket_.readAll().toStdString();
    return received_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  QSslSocket socket_;
  std::string received_;
};

// Content-Type and Content-Length are added only for a nonzero length, so a GET head carries
// neither. The defaults are the Host and origin the router accepts.
std::string head(const std::string& method, const std::string& target, std::size_t length = 0,
                 const std::string& host = "127.0.0.1:52719", const std::string& origin = kOrigin) {
  std::string h =
      method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin + "\r\n";
  if (length > 0)
    h += "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n";
  return h + "\r\n";
}

const std::string kStatus = head("GET", "/v1/status");

// The text before the first CRLF; an answer without one, such as an empty answer, is returned
// whole.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A Server listening on a free port, with a printer whose status queries are recorded.
class ServerTest : public ::testing::Test {
 protected:
  // Uses the far deadline so that tests expecting an answer never reach it.
  void SetUp() override { ASSERT_TRUE(startServer(kNoDeadline)); }
  void TearDown() override {
    // Awaits stop() so the server has finished stopping before the fixture is destroyed.
    if (server) runTask(server->stop());
  }

  // Takes a new free port each time and succeeds only if the one state reported is "ready".
  bool startServer(std::chrono::milliseconds deadline) {
    port = freePort();
    server = std::make_unique<Server>(router, testIdentity().identity, port, deadline);
    server->setOnState([this](const std::string& state) { states.push_back(state); });
    server->start();
    return runUntil([this] { return !states.empty(); }) &&
           states == std::vector<std::string>{"ready"};
  }
  // True once every connection the server holds is closed.
  bool allClosed() {
    return testing::runUntilSeen([this] { return server->openConnections() == 0; });
  }

  std::shared_ptr<TestSupport::FakeBridgePrinter> printer =
      std::make_shared<TestSupport::FakeBridgePrinter>();
  std::vector<bool> printerAskedOnMainThread;
  // The router gets version "1.2.3" and accepts only kOrigin. Its printer provider records, on
  // each call, whether it ran on the main thread.
  Router router{"1.2.3", {kOrigin}, [this]() -> std::shared_ptr<BridgePrinter> {
                  printerAskedOnMainThread.push_back(QThread::currentThread() ==
                                                     QCoreApplication::instance()->thread());
                  return printer;
                }};
  std::uint16_t port = 0;
  std::unique_ptr<Server> server;
  std::vector<std::string> states;
};

// Runs once with the connection left open and once with the client's sending side shut after the
// request. Both must get a full answer with Connection: close and leave no connection open.
TEST_F(ServerTest, AnswersOneRequestAndClosesEvenWhenThePeerFinishesSendingFirst) {
  for (const bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half-closed" : "open");
    Client client(port);
    ASSERT_TRUE(client.waitEncrypted());
    client.send(kStatus);
    if (halfClose) client.finishSending();
    const std::string answer = client.answer();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\"app\":\"Kelm Vodod Idizor\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"name\":\"SR-MK1 Office\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(allClosed());
  }
  // The provider ran once, on the main thread: the second connection's status was answered from
  // the first one's body.
  EXPECT_EQ(printerAskedOnMainThread, (std::vector<bool>{true}));  // the second reuses the body
}

// Each head announces a body that is never sent, so the answer must come from the head alone
// before the connection closes.
TEST_F(ServerTest, RefusesAHeadBeforeItsBodyArrives) {
  struct Case {
    std::string name;
    std::string head;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bad host", head("POST", "/v1/print", 100, "example.com"),
       "HTTP/1.1 421 Misdirected Request", "{\"code\":\"BAD_HOST\"}"},
      {"unknown path", head("POST", "/v1/other", 100), "HTTP/1.1 404 Not Found",
       "{\"code\":\"NOT_FOUND\"}"},
      {"huge body", head("POST", "/v1/print", 99'999'999'999), "HTTP/1.1 413 Payload Too Large",
       ""},
      {"malformed", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port);
    client.send(c.head);
    const std::string answer = client.answer();
    EXPECT_EQ(statusLine(answer), c.status);
    // Everything after the blank line is the body; the 413 and 400 answers carry none.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
  }
  EXPECT_TRUE(allClosed());
}

// The body is cut into 100000-byte writes after the head, so the server must read it in several
// pieces and join them before routing.
TEST_F(ServerTest, AssemblesABodyLargerThanOneRead) {
  // Leading blanks: a body cut short anywhere is not JSON, and is answered BAD_REQUEST.
  const std::string body = std::string(3 * 262144, ' ') + R"({"labels":[],"tapeMm":12})";
  Client client(port);
  client.send(head("POST", "/v1/print", body.size()));
  for (std::size_t at = 0; at < body.size(); at += 100'000) client.send(body.substr(at, 100'000));
  const std::string answer = client.answer();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 400 Bad Request");
  // NO_LABELS rather than BAD_REQUEST shows that the whole body, blanks and JSON, reached the
  // router.
  EXPECT_NE(answer.find("{\"code\":\"NO_LABELS\"}"), std::string::npos) << answer;
}

// Two more requests follow the first in the same write, yet only the first is answered, so
// "HTTP/1.1" appears only at the start.
TEST_F(ServerTest, DropsBytesAfterTheRequest) {
  Client client(port);
  client.send(kStatus + kStatus + head("GET", "/nowhere"));
  const std::string answer = client.answer();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
}

// Restarts the server with the 300 ms deadline; clearing states lets startServer check only the
// new server's report.
TEST_F(ServerTest, DropsARequestNotCompleteAtItsDeadline) {
  server.reset();
  states.clear();
  ASSERT_TRUE(startServer(kDeadline));
  struct Case {
    std::string name;
    bool handshake;
    std::string sent;
  };
  // Each case stalls at a different stage: before the handshake, inside the head, or inside a body
  // whose 20 announced bytes never all arrive.
  const std::vector<Case> cases = {
      {"no handshake", false, ""},
      {"half a head", true, "GET /v1/status HTTP/1.1\r\nHost: 127"},
      {"half a body", true, head("POST", "/v1/print", 20) + "{\"tapeMm\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QElapsedTimer elapsed;
    elapsed.start();
    Client client(port, QSsl::TlsV1_2OrLater, "127.0.0.1",
                  c.handshake ? Client::Mode::tls : Client::Mode::plain);
    if (c.handshake) {
      ASSERT_TRUE(client.waitEncrypted());
      client.send(c.sent);
    }
    // Nothing comes back: a stalled request is closed without an answer, and only once the
    // deadline has passed.
    EXPECT_EQ(client.answer(), "");
    EXPECT_GE(elapsed.elapsed(), kDeadline.count());
    EXPECT_TRUE(allClosed());
  }
}

// The peer shuts its sending side after nothing, or after 2 of 20 announced body bytes. The
// request can never complete, so it is closed unanswered without waiting for the far deadline.
TEST_F(ServerTest, DropsARequestWhosePeerFinishesSendingEarly) {
  for (const std::string& sent : {std::string(), head("POST", "/v1/print", 20) + "{}"}) {
    Client client(port);
    ASSERT_TRUE(client.waitEncrypted());
    client.send(sent);
    client.finishSending();
    EXPECT_EQ(client.answer(), "");
    EXPECT_TRUE(allClosed());
  }
}

// Fills every slot with an encrypted connection. The system still accepts one more, but the server
// closes it before its handshake ends, sends nothing, and keeps the count at the limit.
TEST_F(ServerTest, ClosesTheSeventeenthConnectionAndAcceptsOnceASlotIsFree) {
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < Server::maxConnections; ++i) {
    open.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(open.back()->waitEncrypted());
  }
  EXPECT_EQ(server->openConnections(), Server::maxConnections);

  Client refused(port);
  EXPECT_TRUE(refused.connected());
  EXPECT_FALSE(refused.waitEncrypted());
  EXPECT_EQ(refused.answer(), "");
  EXPECT_EQ(server->openConnections(), Server::maxConnections);

  // Answering one held connection frees its slot, after which a new client is served.
  open.front()->send(kStatus);
  EXPECT_EQ(statusLine(open.front()->answer()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(
      testing::runUntilSeen([this] { return server->openConnections() < Server::maxConnections; }));
  Client next(port);
  next.send(kStatus);
  EXPECT_EQ(statusLine(next.answer()), "HTTP/1.1 200 OK");
}

// Keeps all slots but one held by idle clients and uses the last for an IdlePeer that gets its
// answer but never closes. The next client is served only if sending the answer released that
// slot.
TEST_F(ServerTest, AConnectionGivesUpItsSlotOnceItsAnswerIsSentEvenBeforeItsPeerCloses) {
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < Server::maxConnections - 1; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(waiting.back()->waitEncrypted());
  }
  testing::IdlePeer answered(port, kStatus);
  ASSERT_TRUE(answered.sent());
  ASSERT_TRUE(testing::runUntilSeen([&answered] { return answered.answered(); }));
  EXPECT_EQ(statusLine(answered.answer()), "HTTP/1.1 200 OK");

  // A client that connects again right after its answer is served, not refused.
  Client next(port);
  next.send(kStatus);
  EXPECT_EQ(statusLine(next.answer()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, PeersThatResetBeforeTheirAnswerDoNotEndTheProgram) {
  // Writing to such a peer raises SIGPIPE unless the listener keeps it from ending the process.
  for (int i = 0; i < 20; ++i) {
    // Each peer sends a request and resets before reading, so the server answers a reset
    // connection. Twenty rounds and then a served client show that the program lives on.
    testing::IdlePeer gone(port, kStatus);
    ASSERT_TRUE(gone.sent());
    gone.reset();
    ASSERT_TRUE(allClosed());
  }
  Client next(port);
  next.send(kStatus);
  EXPECT_EQ(statusLine(next.answer()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, RefusesTLSBelowVersion1_2) {
  // OpenSSL's client offers TLS 1.1 only when told to; the control server shows that it does.
  const testing::TlsOptions old{.minVersion = TLS1_VERSION,
                                .maxVersion = TLS1_1_VERSION,
                                .permissive = true,
                                .request = kStatus};
  {
    testing::OldTlsServer control(testIdentity().certificate, testIdentity().identity.privateKey);
    EXPECT_TRUE(testing::tlsExchange(control.port(), old).handshake);
  }
  // The TCP connection is made, but the handshake fails, nothing is answered and the server closes
  // it.
  const testing::TlsOutcome refused = testing::exchangeWhileServing(port, old);
  EXPECT_TRUE(refused.connected);
  EXPECT_FALSE(refused.handshake);
  EXPECT_EQ(refused.answer, "");
  EXPECT_TRUE(allClosed());
}

// A complete request is answered whether the peer then sends close_notify, shuts TCP, or stays
// open. An incomplete one ended by close_notify or FIN is dropped without an answer. Each case
// runs over TLS 1.2 and 1.3.
TEST_F(ServerTest, AnswersACompleteRequestHoweverThePeerEndsAndDropsAnIncompleteOneAtOnce) {
  struct Case {
    const char* name;
    std::string sent;
    testing::End end;
    std::string status;  // empty: no answer at all
  };
  const std::vector<Case> cases = {
      {"complete, close_notify", kStatus, testing::End::tls, "HTTP/1.1 200 OK"},
      {"complete, FIN", kStatus, testing::End::tcp, "HTTP/1.1 200 OK"},
      {"complete, open", kStatus, testing::End::open, "HTTP/1.1 200 OK"},
      {"half a head, close_notify", "GET /v1/status HTTP/1.1\r\nHost: 127", testing::End::tls, ""},
      {"half a body, FIN", head("POST", "/v1/print", 20) + "{}", testing::End::tcp, ""},
  };
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
      const testing::TlsOutcome outcome = testing::exchangeWhileServing(
          port, {.minVersion = version, .maxVersion = version, .request = c.sent, .end = c.end});
      ASSERT_TRUE(outcome.handshake);
      EXPECT_EQ(statusLine(outcome.answer), c.status);
      if (!c.status.empty()) {
        EXPECT_NE(outcome.answer.find("\"app\":\"Kelm Vodod Idizor\""), std::string::npos);
      }
      // The server's deadline is far away: an incomplete request is dropped because it can no
      // longer complete.
      EXPECT_TRUE(allClosed());
    }
  }
}

// Sends a raw ClientHello, then shuts the sending side either after reading the ServerHello or at
// once. The server must free the slot rather than wait out the handshake.
TEST_F(ServerTest, FreesTheSlotOfAPeerThatEndsAfterItsClientHello) {
  for (const bool waitForServerHello : {true, false}) {
    SCOPED_TRACE(waitForServerHello ? "FIN after the ServerHello" : "FIN with the ClientHello");
    const int fd = testing::detail::connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string hello = testing::clientHello();
    // MSG_NOSIGNAL keeps a send on a closed connection from ending the test with SIGPIPE.
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), std::ssize(hello));
    char bytes[16384];
    if (waitForServerHello) {
      EXPECT_GT(::recv(fd, bytes, sizeof bytes, 0), 0);
      // After the ServerHello, the server holds exactly this one connection.
      EXPECT_EQ(server->openConnections(), 1);
    }
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    // The server closes its side: the end of input, or a reset when its ServerHello went unread.
    ssize_t n;
    // Drains whatever the server sends until its side ends.
    while ((n = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    EXPECT_TRUE(allClosed());
    ::close(fd);
  }
}

// The first exchange must yield a resumable, unreused session. Offering that session on a second
// connection must resume it, and that connection is still answered.
TEST_F(ServerTest, ResumesTheSessionOfAClientThatConnectsAgain) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    testing::TlsOptions options{.minVersion = version, .maxVersion = version, .request = kStatus};
    const testing::TlsOutcome first = testing::exchangeWhileServing(port, options);
    EXPECT_FALSE(first.reused);
    ASSERT_TRUE(first.session);
    EXPECT_EQ(SSL_SESSION_is_resumable(first.session.get()), 1);
    options.session = first.session;
    const testing::TlsOutcome second = testing::exchangeWhileServing(port, options);
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(statusLine(second.answer), "HTTP/1.1 200 OK");
  }
}

// The origin is checked on the head: a print from another origin gets 403 before any body is sent,
// and no job is made.
TEST_F(ServerTest, RefusesAPrintFromAnotherOriginBeforeItsBodyAndPrintsNothing) {
  const std::string body = printBody(12, {labelPng(10, 144)});
  Client refused(port);
  refused.send(head("POST", "/v1/print", body.size(), "127.0.0.1:52719", "https://other.example"));
  const std::string answer = refused.answer();  // the body was never sent
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "{\"code\":\"ORIGIN_NOT_ALLOWED\"}");
  EXPECT_TRUE(printer->jobs.empty());

  // The same body from the web application prints.
  Client allowed(port);
  // The same body, sent with its head in one write from the allowed origin, produces one job.
  allowed.send(head("POST", "/v1/print", body.size()) + body);
  EXPECT_EQ(statusLine(allowed.answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(printer->jobs.size(), 1u);
}

// A status query held at the gate keeps one accepted request in flight while the server stops.
TEST_F(ServerTest, AStoppedServerAnswersTheRequestsItHadAcceptedThenReportsItHasDrained) {
  QPromise<void> gate;
  gate.start();
  printer->statusGate = gate.future();
  bool drained = false;
  server->setOnDrained([&drained] { drained = true; });
  Client client(port);
  client.send(kStatus);
  // A recorded status timeout shows the router has started its printer query, so the request is
  // now held at the gate.
  ASSERT_TRUE(runUntil([this] { return !printer->statusTimeouts.empty(); }));

  // stop() returns while the held request is still open: the listener is closed, so new
  // connections fail, but the accepted one stays.
  EXPECT_TRUE(runTask(server->stop(), 3s));
  EXPECT_FALSE(Client(port).connected());
  EXPECT_EQ(server->openConnections(), 1);
  EXPECT_FALSE(drained);

  // Releasing the query lets the held request be answered. Only then does the drained callback run
  // and the count reach zero, and stopping adds no state report.
  gate.finish();
  EXPECT_EQ(statusLine(client.answer()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(runUntil([&drained] { return drained; }));
  EXPECT_EQ(server->openConnections(), 0);
  EXPECT_EQ(states, std::vector<std::string>{"ready"});

  // A server stopped with nothing open reports it at once.
  Server idle(router, testIdentity().identity, freePort(), kDeadline);
  bool idleDrained = false;
  idle.setOnDrained([&idleDrained] { idleDrained = true; });
  idle.start();
  EXPECT_TRUE(runTask(idle.stop(), 3s));
  EXPECT_TRUE(runUntil([&idleDrained] { return idleDrained; }));
}

// stop() is started and the server is destroyed at once; the stop task must still finish within 3
// s.
TEST_F(ServerTest, AServerDestroyedWhileItStopsLetsItsStopFinish) {
  auto doomed = std::make_unique<Server>(router, testIdentity().identity, freePort(), kDeadline);
  bool ready = false;
  doomed->setOnState([&ready](const std::string& state) { ready = state == "ready"; });
  doomed->start();
  ASSERT_TRUE(runUntil([&ready] { return ready; }));
  QCoro::Task<> stopping = doomed->stop();
  doomed.reset();
  EXPECT_TRUE(runTask(std::move(stopping), 3s));
}

TEST_F(ServerTest, ListensOn127001Only) {
  Client other(port, QSsl::TlsV1_2OrLater, "127.0.0.2");
  EXPECT_FALSE(other.connected());

  // The IPv6 loopback must refuse too; where no IPv6 socket can be made, this check is skipped.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ::close(fd);
  }
}

// A second server on the fixture's port cannot listen, and reports exactly one state of the form
// failed(...).
TEST_F(ServerTest, ReportsATakenPortAsFailed) {
  Server second(router, testIdentity().identity, port, kDeadline);
  std::vector<std::string> secondStates;
  second.setOnState([&](const std::string& state) { secondStates.push_back(state); });
  second.start();
  ASSERT_TRUE(runUntil([&] { return !secondStates.empty(); }));
  ASSERT_EQ(secondStates.size(), 1u);
  // rfind from position 0 checks that the state begins with "failed(".
  EXPECT_EQ(secondStates[0].rfind("failed(", 0), 0u) << secondStates[0];
  EXPECT_EQ(secondStates[0].back(), ')');
}

// A running server's stop() must finish in under 2 s and report no state after "ready".
TEST_F(ServerTest, StopsWithinTheGraceAndReportsNothingAfter) {
  QElapsedTimer elapsed;
  elapsed.start();
  EXPECT_TRUE(runTask(server->stop(), 3s));
  EXPECT_LT(elapsed.elapsed(), 2000);
  EXPECT_FALSE(Client(port).connected());
  EXPECT_EQ(states, std::vector<std::string>{"ready"});

  // Stopped before the listener could report: nothing is reported at all.
  Server quick(router, testIdentity().identity, freePort(), kDeadline);
  std::vector<std::string> quickStates;
  quick.setOnState([&](const std::string& state) { quickStates.push_back(state); });
  quick.start();
  EXPECT_TRUE(runTask(quick.stop(), 3s));
  Server probe(router, testIdentity().identity, freePort(), kDeadline);
  probe.setOnState([&](const std::string& state) { quickStates.push_back("probe " + state); });
  probe.start();
  ASSERT_TRUE(runUntil([&] { return !quickStates.empty(); }));
  EXPECT_EQ(quickStates, std::vector<std::string>{"probe ready"});
  runTask(probe.stop());

  // A server that was never started must stop within 100 ms.
  Server never(router, testIdentity().identity, freePort(), kDeadline);
  elapsed.restart();
  EXPECT_TRUE(runTask(never.stop()));
  EXPECT_LT(elapsed.elapsed(), 100);
}

// Starting with an empty key must throw the identity failure checked below; if start() returns,
// the test fails.
TEST_F(ServerTest, RefusesToStartWithoutAPrivateKey) {
  Server keyless(router, {testIdentity().certificate, QSslKey()}, freePort(), kDeadline);
  try {
    keyless.start();
    ADD_FAILURE() << "started";
  } catch (const LocalCertificate::Failure& failure) {
    EXPECT_EQ(failure, LocalCertificate::Failure::identity(-50));
  }
}

}  // namespace
}  // namespace BridgeKit
