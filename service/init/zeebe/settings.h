// Connection settings of the gateway client: the configuration record plus the standard
// ZEEBE_* environment settings on top of it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "service/config/config.h"
#include "service/util/result.h"

namespace morvath::zeebe {

inline constexpr int kDefaultPort = 26500;
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{45000};
inline constexpr std::chrono::milliseconds kDefaultAuthRequestTimeout{10000};
// Token endpoint used when ZEEBE_AUTHORIZATION_SERVER_URL is not set (a deployment value).
inline constexpr const char* kDefaultAuthorizationServerUrl = "https://login.cloud.camunda.io/oauth/token";

// OAuth client-credentials settings; present when ZEEBE_CLIENT_ID or ZEEBE_CLIENT_SECRET is set.
struct OAuthSettings {
  std::string client_id;
  std::string client_secret;
  std::string audience;
  std::string authorization_server_url;
  std::chrono::milliseconds request_timeout = kDefaultAuthRequestTimeout;
};

struct Settings {
  std::string address;  // host:port
  bool plaintext = false;
  std::string ca_certificate_path;  // empty: the system trust store
  // Interval of keep-alive pings without activity; zero sends none.
  std::chrono::milliseconds keep_alive = kDefaultKeepAlive;
  std::optional<OAuthSettings> oauth;
};

// The settings for `cfg` with the process environment applied. Fails only on a bad setting
// (keep-alive or auth time-out not a whole number, CA file missing); never touches the network.
Result<Settings> ResolveSettings(const config::Zeebe& cfg);

// The host part of "host:port" ("[v6]:port" gives the bracketed host without brackets).
std::string HostOf(const std::string& address);

}  // namespace morvath::zeebe
