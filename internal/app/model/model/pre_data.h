// The model record: the holder of the store and engine clients.
#pragma once

#include <memory>

namespace morvath::mongodb {
class Client;
}
namespace morvath::redisdb {
class Client;
}
namespace morvath::zeebe {
class Client;
}

namespace morvath::app::model {

// Built once at start and shared read-only by every task afterwards.
struct PreData {
  std::shared_ptr<mongodb::Client> DB;
  std::shared_ptr<redisdb::Client> RedisDB;
  std::shared_ptr<zeebe::Client> ZBClient;
};

}  // namespace morvath::app::model
