// Our threads carry the name of their job, as ps, top and debuggers show it. The new thread
// names itself before its body runs, so the name is there from the first instruction of the job.
#pragma once

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>

namespace tessarin {

// Starts `body` on a new thread named `name` (the kernel keeps at most 15 characters). Throws
// std::system_error, as std::thread does, when the thread cannot be started.
template <class Body>
std::thread named_thread(std::string name, Body body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    pthread_setname_np(pthread_self(), name.c_str());
    body();
  });
}

}  // namespace tessarin
