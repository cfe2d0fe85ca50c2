// The one-shot answer of a page's call. Thread-safe: the first resolve or reject wins and is
// carried to the GUI thread; later ones are ignored; an answer dropped unanswered rejects, so a
// page never waits forever. Answers meant for a document that is gone are dropped there.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>

#include "context/app.h"

namespace tessarin::shell {

class QtApp;

class PageAnswer final : public Answer {
 public:
  PageAnswer(QtApp* app, uint64_t bridge, uint64_t document, int call)
      : app_(app), bridge_(bridge), document_(document), call_(call) {}
  ~PageAnswer() override;

  void resolve(Json result) override;
  void reject(std::string error) override;

 private:
  void finish(bool ok, QString payload);

  QtApp* app_;
  uint64_t bridge_;
  uint64_t document_;
  int call_;
  std::atomic<bool> answered_{false};
};

}  // namespace tessarin::shell
