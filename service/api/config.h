// Settings of the platform API client (the "API" section of the configuration).
#pragma once

#include <cstdint>
#include <string>

#include "service/util/json/json.h"

namespace morvath::api {

struct Config {
  std::string Schema;  // URL scheme; "http" when empty
  std::string Host;    // host:port for every operation; empty: each service's own address
  int64_t Timeout = 0;  // seconds for one whole request; 60 when 0
};
MORVATH_JSON_RECORD(Config, MJF("Schema", Schema), MJF("Host", Host), MJF("Timeout", Timeout))

}  // namespace morvath::api
