// Settings of the platform API client (the "API" section of the configuration).
#pragma once

#include <cstdint>
#include <string>

#include "service/util/json/json.h"

namespace morvath::api {

// The address (host:port) of each platform service, used by an operation when `Host` is
// empty. An empty entry means the built-in internal address below (NewClient fills it),
// so a configuration file only names the services it moves.
struct Services {
  std::string Core;     // "core:9000"
  std::string Driver;   // "driver:9000"
  std::string Event;    // "event:9000"
  std::string Warning;  // "warning:9000"
  std::string Gateway;  // "gateway:9000"
  std::string Flow;     // "flow:9000"
  std::string Project;  // "spm:9000"
};
MORVATH_JSON_RECORD(Services, MJF("Core", Core, json::kOmitEmpty), MJF("Driver", Driver, json::kOmitEmpty),
                    MJF("Event", Event, json::kOmitEmpty), MJF("Warning", Warning, json::kOmitEmpty),
                    MJF("Gateway", Gateway, json::kOmitEmpty), MJF("Flow", Flow, json::kOmitEmpty),
                    MJF("Project", Project, json::kOmitEmpty))

inline constexpr const char* kDefaultCoreAddr = "core:9000";
inline constexpr const char* kDefaultDriverAddr = "driver:9000";
inline constexpr const char* kDefaultEventAddr = "event:9000";
inline constexpr const char* kDefaultWarningAddr = "warning:9000";
inline constexpr const char* kDefaultGatewayAddr = "gateway:9000";
inline constexpr const char* kDefaultFlowAddr = "flow:9000";
inline constexpr const char* kDefaultProjectAddr = "spm:9000";

struct Config {
  std::string Schema;      // URL scheme; "http" when empty
  std::string Host;        // host:port for every operation; empty: each service's own address
  int64_t Timeout = 0;     // seconds for one whole request; 60 when 0
  api::Services Services;  // per-service addresses used while `Host` is empty
  // PEM authorities that sign the services' certificates when `Schema` is "https" and a
  // private authority signs them; "": the system's trust store. The certificate must name
  // the host of the address either way.
  std::string CAFile;
};
// CAFile is left out of the printed configuration while it is not set.
MORVATH_JSON_RECORD(Config, MJF("Schema", Schema), MJF("Host", Host), MJF("Timeout", Timeout),
                    MJF("Services", Services), MJF("CAFile", CAFile, json::kOmitEmpty))

}  // namespace morvath::api
