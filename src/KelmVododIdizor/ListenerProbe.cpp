#include "KelmVododIdizor/ListenerProbe.h"

#include <memory>

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include "Async/Async.h"
#include "Base/Require.h"
#include "BridgeKit/LocalCertificate.h"
#include "BridgeKit/Router.h"
#include "Json/Value.h"

namespace KelmVododIdizor {

QCoro::Task<ListenerProbe::Answer> ListenerProbe::ask(std::uint16_t port, std::string origin,
                                                      double timeoutSeconds) {
  KELM_REQUIRE(timeoutSeconds > 0.0);
  // Released through the event loop: an aborted reply still has events of its own on the way,
  // and destroying it (or its manager) at once lets them reach freed memory.
  struct Later {
    void operator()(QObject* object) const { object->deleteLater(); }
  };
  const std::unique_ptr<QNetworkAccessManager, Later> network(new QNetworkAccessManager);
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(port);
  url.setPath(QStringLiteral("/v1/status"));
  QNetworkRequest request(url);
  request.setRawHeader("Origin", QByteArray::fromStdString(origin));
  // The bridge answers only requests addressed to it as the web page addresses it.
  request.setRawHeader("Host", "127.0.0.1:" + QByteArray::number(BridgeKit::Router::port));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);

  const std::unique_ptr<QNetworkReply, Later> reply(network->get(request));
  std::string fingerprint;
  // The certificate is judged by the checks of the certificate and its trust, not here.
  QObject::connect(reply.get(), &QNetworkReply::sslErrors, reply.get(),
                   [reply = reply.get()](const QList<QSslError>&) { reply->ignoreSslErrors(); });
  QObject::connect(reply.get(), &QNetworkReply::encrypted, reply.get(),
                   [reply = reply.get(), &fingerprint] {
                     const QSslCertificate served = reply->sslConfiguration().peerCertificate();
                     if (!served.isNull()) {
                       fingerprint = BridgeKit::LocalCertificate::fingerprint(served);
                     }
                   });
  QTimer deadline;
  deadline.setSingleShot(true);
  bool timedOut = false;
  // Queued: the abort finishes the reply, which resumes this coroutine, which then destroys the
  // timer; that must not happen inside the timer's own signal.
  QObject::connect(
      &deadline, &QTimer::timeout, reply.get(),
      [&timedOut, reply = reply.get()] {
        timedOut = true;
        reply->abort();
      },
      Qt::QueuedConnection);
  deadline.start(Async::timerInterval(timeoutSeconds));
  QNetworkReply* const waited = reply.get();
  co_await waited;
  deadline.stop();

  Answer answer;
  answer.fingerprint = fingerprint;
  if (timedOut) {
    answer.kind = Answer::Kind::other;
    answer.detail = "no answer within " + std::to_string(static_cast<int>(timeoutSeconds)) + " s";
    co_return answer;
  }
  const int statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() == QNetworkReply::ConnectionRefusedError) co_return answer;
  if (statusCode == 0) {
    answer.kind = Answer::Kind::other;
    answer.detail = reply->errorString().toStdString();
    co_return answer;
  }
  const QByteArray body = reply->readAll();
  const std::optional<Json::Value> parsed =
      Json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  const Json::Value* app = parsed ? parsed->find("app") : nullptr;
  const Json::Value* version = parsed ? parsed->find("version") : nullptr;
  if (statusCode == 200 && app && app->asString() && *app->asString() == "Kelm Vodod Idizor") {
    answer.kind = Answer::Kind::bridge;
    if (version && version->asString()) answer.detail = *version->asString();
    co_return answer;
  }
  answer.kind = Answer::Kind::other;
  answer.detail = "HTTP " + std::to_string(statusCode) + " without the bridge's status";
  co_return answer;
}

}  // namespace KelmVododIdizor
