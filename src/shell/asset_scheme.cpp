/*
 * Registers the app's URL scheme with the web engine and answers its requests. A GET on the app
 * host either goes to ChannelHub for channel polling or is answered with an embedded asset from
 * AssetProvider, typed by mime_type. is_own_url and own_url recognise and build URLs on the same
 * scheme and host.
 */
#include "shell/asset_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <array>
#include <utility>

#include "shell/channel_hub.h"

namespace tessarin::shell {

void register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the pages need a secure context (media devices, WebCodecs). CORS-enabled: so that
  // our own XMLHttpRequests to the scheme are allowed.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_own_url(const QUrl& url) { return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost); }

QUrl own_url(const std::string& page) {
  return QUrl(QStringLiteral("%1://%2/").arg(QLatin1String(kScheme), QLatin1String(kHost)) +
              QString::fromStdString(page));
}

QByteArray mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 18> kTypes{{
      {"html", "text/html;charset=utf-8"},
      {"htm", "text/html;charset=utf-8"},
      {"js", "text/javascript;charset=utf-8"},
      {"mjs", "text/javascript;charset=utf-8"},
      {"css", "text/css;charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain;charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  }};
  // Only the last path segment's last dot counts: "/js/app.min.js" gives "js" and so
  // text/javascript. "/LICENSE" has no dot and gets octet-stream. Matching is case-sensitive, so
  // "PNG" also falls through to octet-stream.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = name.substr(dot + 1);
    for (const auto& [known, type] : kTypes)
      if (ext == known) return type;
  }
  return "application/octet-stream";
}

AssetScheme::AssetScheme(const AssetProvider* assets, ChannelHub* channels, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets), channels_(channels) {}

void AssetScheme::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // A wrong host is refused before the method is checked.
  if (url.host() != QLatin1String(kHost)) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  if (job->requestMethod() != "GET") return job->fail(QWebEngineUrlRequestJob::RequestDenied);
  // url.path() leaves out the query, so "remote-view.html?code=1" is looked up as
  // "/remote-view.html".
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  if (path.starts_with(ChannelHub::kPollPrefix))
    return channels_->poll(path.substr(std::string_view(ChannelHub::kPollPrefix).size()), job);
  // With no provider, every non-poll request ends as not found.
  auto body = assets_ != nullptr ? assets_->lookup(path) : std::nullopt;
  if (!body) return job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  // The buffer is a child of the job, so it is freed with the job.
  auto* device = new QBuffer(job);
  device->setData(QByteArray(body->data(), qsizetype(body->size())));
  device->open(QIODevice::ReadOnly);
  job->reply(mime_type(path), device);
}

}  // namespace tessarin::shell
