// Serves our own URL scheme: every page, script, style sheet and image comes from the embedded
// asset table (key "/" + path; the query is no part of the key), and the pages' binary channels
// are polled under ChannelHub::kPollPrefix. Anything else on the scheme is "not found".
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "context/app_context.h"

namespace tessarin::shell {

class ChannelHub;

inline constexpr const char* kScheme = "tessarin";
inline constexpr const char* kHost = "app";

// Registers the scheme with the web engine; must run before the Qt application exists.
void register_scheme();

// Whether `url` is one of ours: only such pages may load and only they get the bridge.
bool is_own_url(const QUrl& url);

// The URL of an asset path that may carry a query: "remote-view.html?code=1".
QUrl own_url(const std::string& page);

class AssetScheme : public QWebEngineUrlSchemeHandler {
  Q_OBJECT

 public:
  AssetScheme(const AssetProvider* assets, ChannelHub* channels, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetProvider* assets_;
  ChannelHub* channels_;
};

// The content type of an asset, chosen by its file extension.
QByteArray mime_type(std::string_view path);

}  // namespace tessarin::shell
