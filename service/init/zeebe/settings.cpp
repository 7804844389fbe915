/*
 * Builds the gateway client's settings in layers: the configuration record is the base, and the
 * ZEEBE_* variables that are set replace its values. The address is settled before the OAuth part,
 * because the default token audience is the host taken from it. The first bad value ends the work
 * with an error, so a caller gets complete settings or none.
 */
#include "service/init/zeebe/settings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace morvath::zeebe {
namespace {

// The variable's value; nullopt when it is unset or empty.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A non-negative whole number of milliseconds (beyond the duration's range: its maximum).
Result<std::chrono::milliseconds> ParseMillis(const std::string& text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return Failf("parsing \"{}\": value out of range", text);
  // For an unsigned type from_chars accepts no sign and no leading space, so "-5" fails here; the
  // test on end rejects trailing text, as in "10s".
  if (ec != std::errc() || end != text.data() + text.size()) return Failf("parsing \"{}\": invalid syntax", text);
  return std::chrono::milliseconds(std::min<uint64_t>(value, INT64_MAX));
}

}  // namespace

// Cuts at the last colon: "gw:26500" gives "gw". In "[::1]:26500" the bracket closes at index 4,
// and substr(1, 3) gives "::1".
std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

Result<Settings> ResolveSettings(const config::Zeebe& cfg) {
  Settings s;
  s.address = cfg.GatewayAddress;
  s.plaintext = cfg.UsePlaintextConnection;

  // Only the exact text "true" turns plaintext on; another value, such as "1", turns it off even
  // when the configuration asked for it.
  if (auto insecure = Env("ZEEBE_INSECURE_CONNECTION")) s.plaintext = *insecure == "true";

  if (auto ca = Env("ZEEBE_CA_CERTIFICATE_PATH")) {
    struct stat st {};
    if (::stat(ca->c_str(), &st) != 0) {
      int err = errno;
      return Failf("expected to find CA certificate but no such file at '{}': stat {}: {}", *ca, *ca,
                   std::strerror(err));
    }
    s.ca_certificate_path = *ca;
  }

  auto host = Env("ZEEBE_HOST");
  auto port = Env("ZEEBE_PORT");
  // Host goes before port, and port before ZEEBE_ADDRESS: a host "gw" alone gives "gw:26500", a
  // port alone means this machine, and ZEEBE_ADDRESS counts only when neither is set.
  if (host) {
    s.address = fmt::format("{}:{}", *host, port ? *port : std::to_string(kDefaultPort));
  } else if (port) {
    s.address = fmt::format("127.0.0.1:{}", *port);
  } else if (auto address = Env("ZEEBE_ADDRESS")) {
    s.address = *address;
  }

  if (auto keep_alive = Env("ZEEBE_KEEP_ALIVE")) {
    auto ms = ParseMillis(*keep_alive);
    if (!ms) return Fail(ms.error().Wrap("keep alive must be expressed as positive number of milliseconds: "));
    s.keep_alive = *ms;
  }

  auto client_id = Env("ZEEBE_CLIENT_ID");
  auto client_secret = Env("ZEEBE_CLIENT_SECRET");
  // One of the two is enough to switch OAuth on; the other then stays empty.
  if (client_id || client_secret) {
    OAuthSettings o;
    o.client_id = client_id.value_or("");
    o.client_secret = client_secret.value_or("");
    o.audience = Env("ZEEBE_TOKEN_AUDIENCE").value_or(HostOf(s.address));
    o.authorization_server_url = Env("ZEEBE_AUTHORIZATION_SERVER_URL").value_or(kDefaultAuthorizationServerUrl);
    if (auto timeout = Env("ZEEBE_AUTH_REQUEST_TIMEOUT")) {
      auto ms = ParseMillis(*timeout);
      if (!ms) {
        return Fail(
            ms.error().Wrap("could not parse value of ZEEBE_AUTH_REQUEST_TIMEOUT, should be non-negative amount: "));
      }
      o.request_timeout = *ms;
    }
    s.oauth = std::move(o);
  }
  return s;
}

}  // namespace morvath::zeebe
