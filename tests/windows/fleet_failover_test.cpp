// A failover in a private cluster of three masters, each with a replica: a replica of a
// master that does not hold the fleet's coordination key takes over, the fingerprint of the
// masters changes at the next heartbeat, the generation moves, and a window filled before
// is a miss afterwards. The cluster is this suite's own (six redis-server processes),
// never the shared test servers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/windows/fleet.h"
#include "internal/app/windows/redis_windows.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/app/child.h"
#include "tests/support/free_port.h"
#include "tests/support/pausable_server.h"

namespace morvath::app::windows {
namespace {

using namespace std::chrono_literals;
using morvath::testing::Child;
using morvath::testing::PausableServer;
using morvath::testing::PickFreePort;

// The text a redis-cli command prints (trailing newline removed).
std::string Cli(int port, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "redis-cli", "-p", std::to_string(port)});
  Child cli(args);
  std::string out = cli.ExitCode() == 0 ? cli.Stdout() : "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Polls `done` every 50 ms for at most 30 s.
template <class F>
bool Within30s(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

class ReplicatedCluster {
 public:
  ReplicatedCluster() {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("morvath-failover-{:08x}", std::uniform_int_distribution<uint32_t>()(rng_));
    std::vector<std::string> create = {"/usr/bin/env", "redis-cli", "--cluster", "create"};
    for (int i = 0; i < 6; ++i) {
      const int port = PickFreePort();
      const std::string dir = (dir_ / std::to_string(port)).string();
      std::filesystem::create_directories(dir);
      nodes_.push_back(std::make_unique<PausableServer>(
          std::vector<std::string>{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                   "--cluster-enabled", "yes", "--cluster-port", std::to_string(PickFreePort()),
                                   "--cluster-config-file", dir + "/nodes.conf", "--cluster-node-timeout", "2000",
                                   "--save", "", "--appendonly", "no", "--dir", dir},
          "Ready to accept connections"));
      if (!nodes_.back()->ready()) {
        error_ = "node did not start: " + nodes_.back()->Output();
        return;
      }
      ports_.push_back(port);
      create.push_back(fmt::format("127.0.0.1:{}", port));
    }
    create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
    Child cli(create);
    if (cli.ExitCode() != 0) {
      error_ = "redis-cli --cluster create: " + cli.Stdout() + cli.Stderr();
      return;
    }
    // Every node sees every slot served, and every replica is in sync with its master.
    for (int port : ports_) {
      if (!Within30s([&] { return Cli(port, {"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos; })) {
        error_ = fmt::format("127.0.0.1:{} never reached cluster_state:ok", port);
        return;
      }
      if (Cli(port, {"ROLE"}).starts_with("slave") && !Within30s([&] {
            return Cli(port, {"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
          })) {
        error_ = fmt::format("replica 127.0.0.1:{} never synced", port);
        return;
      }
    }
    ready_ = true;
  }
  ~ReplicatedCluster() {
    nodes_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  int Port(int i) const { return ports_[i]; }
  const std::vector<int>& Ports() const { return ports_; }

 private:
  std::mt19937 rng_{std::random_device{}()};
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<PausableServer>> nodes_;
  std::vector<int> ports_;
  bool ready_ = false;
  std::string error_;
};

TEST(FleetFailoverTest, AFailoverOfAnotherMasterMovesTheGenerationAndWindowsRefill) {
  ReplicatedCluster cluster;
  ASSERT_TRUE(cluster.ready()) << cluster.error();
  config::Redis cfg;
  cfg.Type = "cluster";
  cfg.Addrs = {fmt::format("127.0.0.1:{}", cluster.Port(0))};
  auto built = redisdb::NewRedisDB(cfg);
  ASSERT_TRUE(built) << built.error().Text();
  std::shared_ptr<redisdb::Client> client = built->component;

  const std::string prefix = "failover:";
  auto fleet = Fleet::New(client, FleetOptions{.prefix = prefix, .heartbeat = 200ms, .run_heartbeat = false});
  ASSERT_TRUE(fleet) << fleet.error().Text();
  const Context ctx = Context::Background().WithTimeout(10s);
  auto gen = fleet->component->Heartbeat(ctx);
  ASSERT_TRUE(gen) << gen.error().Text();

  // A window filled in this generation.
  RedisWindows windows(client, RedisWindowsOptions{.prefix = prefix});
  const std::vector<TagRef> tag = {TagRef{"a1", "t1"}};
  auto claimed = windows.ReadOrClaim(ctx, *gen, "p", tag);
  ASSERT_TRUE(claimed && claimed->front().state == ReadState::kClaimed);
  ASSERT_TRUE(windows.Fill(ctx, *gen, "p", "a1", "t1", claimed->front().token,
                           std::vector<TimedValue>{{1'700'000'000'000, "1"}}));
  auto hit = windows.ReadOrClaim(ctx, *gen, "p", tag);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->front().state, ReadState::kHit);

  // A replica whose master does not serve the coordination key (that master answers an
  // access to it with MOVED, which redis-cli reports as an error).
  int replica = -1;
  for (int port : cluster.Ports()) {
    if (!Cli(port, {"ROLE"}).starts_with("slave")) continue;
    const std::string info = Cli(port, {"INFO", "replication"});
    const auto at = info.find("master_port:");
    if (at == std::string::npos) continue;
    const int master = std::stoi(info.substr(at + 12));
    const std::string answer = Cli(master, {"HGET", fleet->component->Key(), "gen"});
    if (answer.empty() || answer.starts_with("MOVED")) {
      replica = port;
      break;
    }
  }
  ASSERT_NE(replica, -1) << "no replica of another master";
  ASSERT_EQ(Cli(replica, {"CLUSTER", "FAILOVER"}), "OK");
  ASSERT_TRUE(Within30s([&] { return Cli(replica, {"ROLE"}).starts_with("master"); })) << "the failover did not end";

  // The next heartbeats see the new master: the generation moves, never back.
  int64_t after = *gen;
  ASSERT_TRUE(Within30s([&] {
    auto beat = fleet->component->Heartbeat(ctx);
    if (beat) after = *beat;
    return after > *gen;
  })) << "the generation did not move";
  auto miss = windows.ReadOrClaim(ctx, after, "p", tag);
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->front().state, ReadState::kClaimed) << "the window of the older generation is a miss";

  fleet->release();
  built->release();
}

}  // namespace
}  // namespace morvath::app::windows
