// Owners of the memory Xlib and its extensions hand out (property data, keysym tables, RandR
// lists): each gives its memory back with XFree, or with the free function of the call that
// made it.
#pragma once

#include <memory>

#include "platform/x11/x11_headers.h"

namespace tessarin {

template <auto Free>
struct XDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// XUnique<unsigned char> for property data; XUnique<XRRCrtcInfo, XRRFreeCrtcInfo> and the like
// for what has a free function of its own.
template <class T, auto Free = XFree>
using XUnique = std::unique_ptr<T, XDeleter<Free>>;

}  // namespace tessarin
