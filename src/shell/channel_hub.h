// The native ends of the pages' binary channels (`new shell.Channel(...)`).
//
// A page registers a channel's random token over the bridge, then long-polls our own scheme for
// it (XMLHttpRequest with an ArrayBuffer answer: fetch() of a custom scheme is unavailable in this
// Chromium). Sends append length-prefixed frames (4-byte little-endian length, then the bytes) to
// one buffer per channel; the waiting poll, or the next one, takes the whole buffer as its answer.
// A lone frame goes without its prefix so the page can hand the answer over as it is; the content
// type says which. Bytes never become JSON.
//
// A page that stops reading holds at most kBacklogLimit bytes: a sender off the GUI thread then
// waits up to kFullWait for room and fails after it; a sender on the GUI thread (which the page
// needs in order to read) fails at once. A channel lives as long as the page's document that
// made it: it ends when the window closes, on a reload and on a navigation; until then the page
// may hand it to any number of commands.
#pragma once

#include <QObject>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "context/app.h"

class QWebEngineUrlRequestJob;

namespace tessarin::shell {

class ChannelHub : public QObject {
  Q_OBJECT

 public:
  static constexpr size_t kBacklogLimit = size_t(64) << 20;
  static constexpr std::chrono::seconds kFullWait{2};
  // Path prefix of the poll endpoint inside our scheme, followed by the token.
  static constexpr const char* kPollPrefix = "/__shell/channel/";

  struct Stream;

  // All of these run on the GUI thread.
  Status add(const std::string& token, uint64_t document);
  // The native end of a channel that `document` registered, or null.
  std::shared_ptr<Channel> find(const std::string& token, uint64_t document);
  void close_document(uint64_t document);
  void poll(const std::string& token, QWebEngineUrlRequestJob* job);

  // From any thread.
  Status send(const std::shared_ptr<Stream>& stream, std::span<const uint8_t> bytes);

 private:
  void flush(const std::shared_ptr<Stream>& stream);

  std::unordered_map<std::string, std::shared_ptr<Stream>> streams_;
};

}  // namespace tessarin::shell
