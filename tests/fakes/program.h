// Shared pieces of the double programs (core-double, gateway-double): waiting for the
// stop signals and reading numeric options.
#pragma once

#include <pthread.h>

#include <charconv>
#include <csignal>
#include <optional>
#include <string_view>

namespace morvath::fakes {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later; call
// before any thread starts, then WaitForStop.
inline sigset_t BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

inline void WaitForStop(const sigset_t& stop) {
  int sig = 0;
  sigwait(&stop, &sig);
}

// A port option: a whole decimal number from 0 to 65535, else nullopt.
inline std::optional<int> ParsePort(std::string_view text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace morvath::fakes
