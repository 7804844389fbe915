// What the end-to-end suites share: the real morvath binary run as a child process against
// the local stack (Redis, Mosquitto or RabbitMQ, the MongoDB test server) and in-process
// doubles of the workflow gateway and the core REST service.
//
// ServiceTest gives each test a project of its own (an access token in Redis, asset a1 of
// model m1 in MongoDB, no cached asset records), writes configuration files, hands out jobs,
// publishes live data and reads the admin endpoints.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service/config/config.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/mq/mq.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/app/child.h"
#include "tests/fakes/core/core_double.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/support/stack_env.h"

namespace morvath::e2e {

using namespace std::chrono_literals;

inline const std::string kRedisAddr = stack::RedisAddr();
inline const std::string kMongoUri = stack::MongoAddr();
inline const int kMqttPort = stack::StackPort("MORVATH_MQTT_PORT", 1884);
inline const int kRabbitPort = stack::StackPort("MORVATH_RABBIT_PORT", 5673);

// The store's answer: three rows, newest first.
inline constexpr const char* kHistory = R"({"results":[{"series":[{"name":"m1","columns":["time","t1"],
  "values":[["2026-12-14T10:00:03Z",30],["2026-12-14T10:00:02Z",20],["2026-12-14T10:00:01Z",10]]}]}]})";

// Client settings with the fields a test names and every other field zero (a designated
// initialiser that leaves fields out draws -Wmissing-field-initializers).
inline config::Redis RedisSettings(const std::string& addr) {
  config::Redis c;
  c.Addrs = {addr};
  return c;
}
inline config::Mongo MongoSettings(const std::string& uri) {
  config::Mongo c;
  c.Addr = uri;
  c.HeartbeatInterval = 10;
  return c;
}
inline config::MQ MQSettings(const std::string& type) {
  config::MQ c;
  c.MQType = type;
  return c;
}
inline config::MQTT MqttSettings(int64_t port) {
  config::MQTT c;
  c.Host = "127.0.0.1";
  c.Port = port;
  return c;
}
inline config::RabbitMQ RabbitSettings(int64_t port) {
  config::RabbitMQ c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = "guest";
  c.Password = "guest";
  return c;
}

// A loopback port nobody listens on right now (the kernel's pick for a socket closed at once).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Polls `ready` every `interval` until it holds or `limit` passes; returns whether it held.
inline bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                       std::chrono::milliseconds interval = 100ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(interval);
  }
}

// Waits until the child has ended, at most `limit`; false when it still runs then.
inline bool WaitExit(testing::Child& child, std::chrono::milliseconds limit) {
  return Eventually([&] { return !child.Running(); }, limit, 20ms);
}

// How often `needle` occurs in `text`.
inline std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

struct HttpReply {
  int status = 0;  // 0: no answer (see error)
  std::string body{};
  std::string content_type{};
  std::string error{};
};

inline HttpReply HttpGet(int port, const std::string& path, const httplib::Params& params = {}) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5s);
  cli.set_read_timeout(10s);
  auto res = cli.Get(path, params, httplib::Headers{});
  if (!res) return HttpReply{.error = httplib::to_string(res.error())};
  return HttpReply{res->status, res->body, res->get_header_value("Content-Type"), ""};
}

// The value of the sample `series` (name and labels exactly as exposed) in a Prometheus
// text exposition; nullopt when absent.
inline std::optional<double> Sample(const std::string& exposition, const std::string& series) {
  const std::string prefix = series + " ";
  for (std::size_t at = 0; at < exposition.size();) {
    std::size_t end = exposition.find('\n', at);
    if (end == std::string::npos) end = exposition.size();
    std::string_view line(exposition.data() + at, end - at);
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    at = end + 1;
  }
  return std::nullopt;
}

// A live data transport: the test's name for it and the service's mq.mqType.
struct Transport {
  std::string name;
  std::string mq_type;
};
// Names a parameterised test's case by its transport (also in ctest's test names).
inline void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// One service instance's settings, written into its configuration file by WriteConfig.
struct ServiceConfig {
  std::string mq_type = "mqtt";
  std::string redis_addr = kRedisAddr;
  std::string mongo_uri = kMongoUri;
  int mqtt_port = kMqttPort;
  int rabbit_port = kRabbitPort;
  std::string exchange = "morvath.e2e";
  std::string queue{};  // empty: "morvath.e2e.<project>"
  int http_port = 0;    // 0: no admin listener
  int shutdown_timeout = 0;
  int api_timeout = 10;          // seconds
  std::string mqtt_reconnect{};  // the value of mqtt.reconnect; empty: the key is left out
  int windows_max = 0;           // 0: no "windows" section
};

class ServiceTest : public ::testing::Test {
 protected:
  // Prepares `project` in Redis and MongoDB and starts the doubles. The core double's
  // responder answers every history query with kHistory: a test may replace the responder
  // or register a reply for the path (a registered reply takes precedence). Call from SetUp.
  void SetUpProject(const std::string& project) {
    project_ = project;
    dir_ = std::filesystem::temp_directory_path() / project_;
    std::filesystem::create_directories(dir_);

    auto redis = redisdb::NewRedisDB(RedisSettings(kRedisAddr));
    ASSERT_TRUE(redis) << "Redis on " << kRedisAddr << ": " << redis.error().Text();
    redis_ = redis->component;
    redis_release_ = redis->release;
    auto mongo = mongodb::NewMongoDB(MongoSettings(kMongoUri));
    ASSERT_TRUE(mongo) << "MongoDB test server on " << kMongoUri << ": " << mongo.error().Text();
    mongo_ = mongo->component;
    mongo_release_ = mongo->release;

    auto ctx = Context::Background();
    ASSERT_TRUE(SeedToken(*redis_));
    ASSERT_TRUE(redis_->Del(
        ctx, {project_ + "/node", project_ + "/node/lock", project_ + "/m1/model", project_ + "/m1/model/lock"}));
    auto coll = mongo_->Collection(project_, "node");
    ASSERT_TRUE(mongodb::DeleteByID(ctx, coll, "a1"));
    ASSERT_TRUE(mongodb::SaveOne(ctx, coll, Value{{"id", "a1"}, {"model", "m1"}, {"name", "pump"}}));

    core_.SetResponder([](const fakes::core::RecordedRequest& r) {
      return r.path == "/core/data/query" ? fakes::core::Reply{.body = kHistory}
                                          : fakes::core::Reply{.status = 404, .body = "not found"};
    });
    ASSERT_TRUE(core_.Start());
    ASSERT_TRUE(gateway_.Start());
  }

  void TearDown() override {
    gateway_.Stop();
    core_.Stop();
    if (redis_release_) redis_release_();
    if (mongo_release_) mongo_release_();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Stores the project's access token (valid for an hour) in `redis`.
  bool SeedToken(redisdb::Client& redis) const {
    const auto expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() + 1h)
            .count();
    auto set = redis.HSet(Context::Background(), "authToken",
                          {Value(project_), Value(fmt::format(R"({{"tokenType":"Bearer","expiresAt":{},)"
                                                              R"("accessToken":"tok-{}"}})",
                                                              expires, project_))});
    if (!set) ADD_FAILURE() << "seeding the token: " << set.error().Text();
    return set.has_value();
  }

  // Writes the configuration of one instance into the test's directory; returns its path.
  std::string WriteConfig(const ServiceConfig& cfg, const std::string& file = "morvath.yaml") const {
    std::string path = (dir_ / file).string();
    std::string http;
    if (cfg.http_port != 0 || cfg.shutdown_timeout != 0) {
      http = fmt::format("http:\n  host: 127.0.0.1\n  port: {}\n  shutdownTimeout: {}\n", cfg.http_port,
                         cfg.shutdown_timeout);
    }
    const std::string windows = cfg.windows_max == 0 ? "" : fmt::format("windows:\n  max: {}\n", cfg.windows_max);
    std::ofstream(path) << fmt::format(
        R"(runMode: release
log:
  level: 4
  format: text
  output: stderr
mongo:
  addr: {mongo}
  heartbeatInterval: 10
redis:
  addrs: ["{redis}"]
mq:
  mqType: {mq_type}
mqtt:
  host: 127.0.0.1
  port: {mqtt}
{reconnect}rabbitMQ:
  host: 127.0.0.1
  port: {rabbit}
  username: guest
  password: guest
  exchange: {exchange}
  queue: {queue}
api:
  host: {core}
  timeout: {api_timeout}
zeebe:
  gatewayAddress: {gateway}
  usePlaintextConnection: true
{http}{windows})",
        fmt::arg("mongo", cfg.mongo_uri), fmt::arg("redis", cfg.redis_addr), fmt::arg("mq_type", cfg.mq_type),
        fmt::arg("mqtt", cfg.mqtt_port), fmt::arg("rabbit", cfg.rabbit_port), fmt::arg("exchange", cfg.exchange),
        fmt::arg("queue", cfg.queue.empty() ? "morvath.e2e." + project_ : cfg.queue), fmt::arg("core", core_.Addr()),
        fmt::arg("api_timeout", cfg.api_timeout), fmt::arg("gateway", gateway_.Address()), fmt::arg("http", http),
        fmt::arg("reconnect", cfg.mqtt_reconnect.empty() ? "" : "  reconnect: " + cfg.mqtt_reconnect + "\n"),
        fmt::arg("windows", windows));
    return path;
  }

  // Hands the gateway a "prevData" job with `settings`; returns its key.
  int64_t AddJob(const std::string& settings) {
    zeebe::ActivatedJob job;
    job.Type = "prevData";
    job.BpmnProcessId = "proc";
    job.ElementId = "Task_1";
    job.Retries = 3;
    job.CustomHeaders = Value{{"config", settings}}.dump();
    job.Variables = Value{{"#project", project_}}.dump();
    return gateway_.AddJob(job);
  }

  // Hands the gateway a job and waits for its completion; returns the completed variables.
  Value RunJob(const std::string& settings) {
    const int64_t key = AddJob(settings);
    std::optional<std::string> variables;
    auto completed = [&] {
      for (const auto& c : gateway_.Completions()) {
        if (c.job_key == key) variables = c.variables;
      }
      return variables.has_value();
    };
    EXPECT_TRUE(gateway_.WaitUntil(completed, 30s))
        << "job " << key << " not completed; failures: " << gateway_.Failures().size();
    return variables ? json::Parse(*variables).value_or(Value()) : Value();
  }

  std::size_t HistoryQueries() const {
    std::size_t n = 0;
    for (const auto& r : core_.Requests()) n += r.path == "/core/data/query";
    return n;
  }

  // A publisher on the local broker of `mq_type`.
  static std::shared_ptr<mq::MQ> Publisher(const std::string& mq_type, ReleaseFunc& release) {
    auto queue = mq::NewMQ(MQSettings(mq_type), MqttSettings(kMqttPort), RabbitSettings(kRabbitPort), nullptr);
    if (!queue) {
      ADD_FAILURE() << "publisher on " << mq_type << ": " << queue.error().Text();
      return nullptr;
    }
    release = queue->release;
    return queue->component;
  }

  // Sends `payload` on the topic `parts` (through `exchange` over RabbitMQ).
  static void Publish(mq::MQ& queue, const std::vector<std::string>& parts, std::string_view payload,
                      const std::string& exchange = "morvath.e2e") {
    Context ctx = Context::Background().WithValue("exchange", exchange);
    auto st = queue.Publish(ctx, parts, payload);
    EXPECT_TRUE(st) << st.error().Text();
  }

  // Publishes a live value of a1|t1 of the test's project.
  void PublishT1(mq::MQ& queue, double value, const std::string& exchange = "morvath.e2e") const {
    Publish(queue, {"data", project_, "a1"},
            fmt::format(R"({{"modelId":"m1","nodeId":"other","fields":{{"t1":{}}}}})", value), exchange);
  }

  // Polls the instance's /readyz until it answers `status`; returns the last body.
  static std::string WaitReadiness(int port, int status, std::chrono::milliseconds limit = 20s) {
    HttpReply last;
    Eventually(
        [&] {
          last = HttpGet(port, "/readyz");
          return last.status == status;
        },
        limit);
    EXPECT_EQ(last.status, status) << "readiness of the instance on port " << port << ": " << last.body << last.error;
    return last.body;
  }

  std::string project_;
  std::filesystem::path dir_;
  std::shared_ptr<redisdb::Client> redis_;
  ReleaseFunc redis_release_;
  std::shared_ptr<mongodb::Client> mongo_;
  ReleaseFunc mongo_release_;
  fakes::core::CoreDouble core_;
  fakes::gateway::GatewayDouble gateway_;
};

}  // namespace morvath::e2e
