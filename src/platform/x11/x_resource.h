// Owner of a resource that a client made on the X server (a damage object, a region): it is
// destroyed, with the call that goes with its kind, when the owner goes. The connection must
// outlive the owner.
#pragma once

#include <utility>

#include "platform/x11/x11_headers.h"

namespace tessarin {

// XResource<Damage, XDamageDestroy>, XResource<XserverRegion, XFixesDestroyRegion> and the like.
template <class Id, auto Destroy>
class XResource {
 public:
  XResource() = default;
  XResource(Display* display, Id id) : display_(display), id_(id) {}
  XResource(XResource&& other) noexcept
      : display_(other.display_), id_(std::exchange(other.id_, Id{})) {}
  XResource& operator=(XResource&& other) noexcept {
    if (this != &other) {
      reset();
      display_ = other.display_;
      id_ = std::exchange(other.id_, Id{});
    }
    return *this;
  }
  XResource(const XResource&) = delete;
  XResource& operator=(const XResource&) = delete;
  ~XResource() { reset(); }

  Id get() const { return id_; }
  explicit operator bool() const { return id_ != Id{}; }
  void reset() {
    if (id_ != Id{}) Destroy(display_, std::exchange(id_, Id{}));
  }

 private:
  Display* display_ = nullptr;
  Id id_{};
};

}  // namespace tessarin
