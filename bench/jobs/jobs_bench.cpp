// "prevData" job throughput of the service beside a minimal worker, through the gateway
// double, in one run (needs scripts/stack up redis mongo):
//   - warm: 10-tag jobs whose windows exist (each tag still reads its asset from Redis);
//   - minimal: a worker that completes every activated job at once, without any lookup;
//   - hand-written: a plain worker doing per job what every correct worker must (parse the
//     job's "config" header and variables, read the job's asset records with one HMGET and
//     decode them, find the windows in a hash map, write the two trace lines, encode the
//     answer and complete), with the same libraries; measured against warm service jobs in
//     five alternating runs, each side on a stack of its own, and the median of the CPU
//     ratios (hand-written / service) printed (MORVATH_PROFILE_SIDE=service or =hand runs
//     only that side's rounds, to profile one side alone with perf);
//   - cold: every tag a window miss, history fetched from the core REST double;
//   - cold, slow core: one job at a time, every tag a window miss, the core double
//     answering each lookup after kCoreDelay; the job's time over that delay
//     (jobs_delay_ratio), with the lookups on the shared pool and, as the baseline, one
//     after another on the job's thread;
// with the process CPU time per job of the first two (the doubles run in this process, so
// on a small machine both rates are bounded by CPU and their ratio follows the CPU cost);
// and the resident memory of the process after storing 1,000,000 windows.
// Prints the rates, the warm/minimal ratio and the delay ratios.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "bench/support/resident.h"
#include "internal/app/bll/pre_data.h"
#include "internal/app/config/config.h"
#include "internal/app/config/tag_cache.h"
#include "internal/app/injector.h"
#include "internal/app/windows/fleet.h"
#include "internal/app/windows/keys.h"
#include "internal/app/windows/redis_store.h"
#include "service/init/mongodb/mongodb.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/client.h"
#include "service/logger/logger.h"
#include "tests/fakes/core/core_double.h"
#include "tests/fakes/gateway/gateway_double.h"
#include "tests/support/stack_env.h"

namespace morvath {
namespace {

using namespace std::chrono_literals;

constexpr int kTags = 10;
constexpr int kJobs = 2000;
// The slow core double's answer time, and the jobs timed one after another against it.
constexpr auto kCoreDelay = 100ms;
constexpr int kDelayJobs = 5;
// The assembly's lookup pool.
constexpr std::size_t kLookupThreads = 16;

// Process CPU time (user + system) so far, in microseconds.
double CpuMicros() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](timeval t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

struct Rates {
  std::vector<double> hand_cpu_ratios;  // hand-written / service CPU per warm job, one per round
  std::vector<double> hand_cpu_us, service_cpu_us;
  std::vector<double> fleet_cpu_ratios;  // fleet mode / memory mode CPU per warm job, one per round
  std::vector<double> fleet_cpu_us, memory_cpu_us;
  double warm = 0, minimal = 0, cold = 0;
  double warm_cpu_us = 0, minimal_cpu_us = 0;          // process CPU per job (doubles included)
  double delay_ratio = 0, delay_ratio_sequential = 0;  // cold job time / core delay
} g_rates;

struct Run {
  double jobs_per_s = 0;
  double cpu_us_per_job = 0;
};

// The settings of a job asking for `kTags` tags of asset a<i % 5> in one project.
std::string Settings() {
  Value tags = Value::array();
  for (int i = 0; i < kTags; ++i) {
    tags.push_back(Value{{"id", fmt::format("t{}", i)}, {"node", Value{{"id", fmt::format("a{}", i % 5)}}}});
  }
  return Value{{"tags", tags}, {"preType", {"first", "second", "third"}}}.dump();
}

zeebe::ActivatedJob Job(const std::string& project, const std::string& settings) {
  zeebe::ActivatedJob job;
  job.Type = "prevData";
  job.BpmnProcessId = "bench";
  job.ElementId = "Task_1";
  job.Retries = 3;
  job.CustomHeaders = Value{{"config", settings}}.dump();
  job.Variables = Value{{"#project", project}}.dump();
  return job;
}

// Adds `n` jobs and measures until all are completed (or failed).
Run Drive(fakes::gateway::GatewayDouble& gw, const std::string& project, int n) {
  const std::string settings = Settings();
  const std::size_t before = gw.AnsweredCount();
  const double cpu = CpuMicros();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) gw.AddJob(Job(project, settings));
  gw.WaitUntil([&] { return gw.AnsweredCount() >= before + n; }, 300s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return Run{.jobs_per_s = n / secs, .cpu_us_per_job = (CpuMicros() - cpu) / n};
}

struct Stack {
  std::chrono::milliseconds core_delay{0};  // each history answer's delay
  fakes::gateway::GatewayDouble gateway;
  fakes::core::CoreDouble core;
  std::shared_ptr<redisdb::Client> redis;
  ReleaseFunc release_redis;
  std::shared_ptr<mongodb::Client> mongo;
  ReleaseFunc release_mongo;
  std::shared_ptr<zeebe::Client> zb;
  ReleaseFunc release_zb;

  Status Start() {
    // Records filled field by field: a designated initialiser that leaves fields out draws
    // -Wmissing-field-initializers.
    config::Redis redis_cfg;
    redis_cfg.Addrs = {stack::RedisAddr()};
    auto r = redisdb::NewRedisDB(redis_cfg);
    if (!r) return Fail(r.error().Wrap("redis: "));
    redis = r->component;
    release_redis = r->release;
    config::Mongo mongo_cfg;
    mongo_cfg.Addr = stack::MongoAddr();
    mongo_cfg.HeartbeatInterval = 10;
    auto m = mongodb::NewMongoDB(mongo_cfg);
    if (!m) return Fail(m.error().Wrap("mongo: "));
    mongo = m->component;
    release_mongo = m->release;
    if (auto p = gateway.Start(); !p) return Fail(p.error());
    core.SetResponder([delay = core_delay](const fakes::core::RecordedRequest&) {
      return fakes::core::Reply{.body = R"({"results":[{"series":[{"name":"m","columns":["time","v"],
        "values":[["2026-12-14T10:00:03Z",3],["2026-12-14T10:00:02Z",2],["2026-12-14T10:00:01Z",1]]}]}]})",
                                .delay = delay};
    });
    if (auto st = core.Start(); !st) return st;
    auto z = zeebe::NewZeebe(config::Zeebe{.GatewayAddress = gateway.Address(), .UsePlaintextConnection = true});
    if (!z) return Fail(z.error());
    zb = z->component;
    release_zb = z->release;
    return {};
  }

  // Assets a0..a4 of `project` cached in Redis with model m1, and its token.
  Status Seed(const std::string& project) {
    auto ctx = Context::Background();
    for (int i = 0; i < 5; ++i) {
      auto st = redis->HSet(ctx, project + "/node",
                            {Value(fmt::format("a{}", i)), Value(fmt::format(R"({{"id":"a{}","model":"m1"}})", i))});
      if (!st) return Fail(st.error());
    }
    auto st =
        redis->HSet(ctx, "authToken",
                    {Value(project), Value(R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"t"})")});
    if (!st) return Fail(st.error());
    return {};
  }

  // What the assembly gives the service, with a window store of its own, the core double
  // as the history store and `lookups` as the lookup pool.
  // `windows_max`: the store's ceiling (0: none).
  app::bll::PreDataOptions ServiceOptions(std::shared_ptr<ThreadPool> lookups, std::size_t windows_max = 0) {
    api::Config api_cfg;
    api_cfg.Schema = "http";
    api_cfg.Host = core.Addr();
    api_cfg.Timeout = 10;
    return app::bll::PreDataOptions{
        .windows = std::make_shared<app::config::TagValCache>(windows_max),
        .model =
            std::make_shared<app::model::PreData>(app::model::PreData{.DB = mongo, .RedisDB = redis, .ZBClient = zb}),
        .api_client = app::InitAPIClient(redis),
        .lookups = std::move(lookups),
        .api = std::move(api_cfg),
    };
  }

  ~Stack() {
    if (release_zb) release_zb();
    gateway.Stop();
    core.Stop();
    if (release_mongo) release_mongo();
    if (release_redis) release_redis();
  }
};

void BM_ServiceJobs(benchmark::State& state) {
  logger::SetLevel(logger::kError);
  for (auto _ : state) {
    Stack stack;
    if (auto st = stack.Start(); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    const std::string warm_project = fmt::format("benchwarm{}", ::getpid());
    const std::string cold_project = fmt::format("benchcold{}", ::getpid());
    if (auto st = stack.Seed(warm_project); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    auto service = std::make_shared<app::bll::PreData>(
        stack.ServiceOptions(std::make_shared<ThreadPool>(kLookupThreads), static_cast<std::size_t>(state.range(0))));
    service->JobHandler();

    Drive(stack.gateway, warm_project, 1);  // creates the windows
    Run warm = Drive(stack.gateway, warm_project, kJobs);
    g_rates.warm = warm.jobs_per_s;
    g_rates.warm_cpu_us = warm.cpu_us_per_job;

    // Cold: a new project per job, so every tag misses its window.
    const std::string settings = Settings();
    const std::size_t before = stack.gateway.AnsweredCount();
    const int cold_jobs = kJobs / 10;
    for (int i = 0; i < cold_jobs; ++i) {
      std::string project = fmt::format("{}x{}", cold_project, i);
      if (auto st = stack.Seed(project); !st) {
        state.SkipWithError(st.error().Text().c_str());
        return;
      }
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cold_jobs; ++i) stack.gateway.AddJob(Job(fmt::format("{}x{}", cold_project, i), settings));
    stack.gateway.WaitUntil([&] { return stack.gateway.AnsweredCount() >= before + cold_jobs; }, 300s);
    g_rates.cold = cold_jobs / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["warm_jobs_per_s"] = g_rates.warm;
    state.counters["warm_cpu_us_per_job"] = g_rates.warm_cpu_us;
    state.counters["cold_jobs_per_s"] = g_rates.cold;
    state.counters["failed_jobs"] = static_cast<double>(stack.gateway.Failures().size());
  }
}

// Cold jobs, one at a time, against a core double answering every lookup after
// kCoreDelay: the job's time over the delay, with the lookups on the pool (`lookups`
// threads) or, with 0, one after another on the job's thread.
void BM_ColdJobSlowCore(benchmark::State& state) {
  logger::SetLevel(logger::kError);
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Stack stack;
    stack.core_delay = kCoreDelay;
    if (auto st = stack.Start(); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    const std::string project = fmt::format("benchslow{}", ::getpid());
    if (auto st = stack.Seed(project); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    auto options = stack.ServiceOptions(threads > 0 ? std::make_shared<ThreadPool>(threads) : nullptr);
    auto windows = options.windows;
    auto service = std::make_shared<app::bll::PreData>(std::move(options));
    service->JobHandler();
    Drive(stack.gateway, project, 1);  // the first job also opens the connections
    double seconds = 0;
    for (int i = 0; i < kDelayJobs; ++i) {
      windows->Clear();  // every tag a window miss
      seconds += 1 / Drive(stack.gateway, project, 1).jobs_per_s;
    }
    const double ratio = seconds / kDelayJobs / std::chrono::duration<double>(kCoreDelay).count();
    (threads > 0 ? g_rates.delay_ratio : g_rates.delay_ratio_sequential) = ratio;
    state.counters["jobs_delay_ratio"] = ratio;
    state.counters["failed_jobs"] = static_cast<double>(stack.gateway.Failures().size());
  }
}

void BM_MinimalWorker(benchmark::State& state) {
  for (auto _ : state) {
    Stack stack;
    if (auto st = stack.Start(); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    auto worker = stack.zb->NewJobWorker()
                      .JobType("prevData")
                      .Handler([](zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
                        (void)client.CompleteJob(Context::Background().WithTimeout(60s), job.Key, job.Variables);
                      })
                      .Open();
    if (!worker) {
      state.SkipWithError(worker.error().Text().c_str());
      return;
    }
    Drive(stack.gateway, "minimal", 1);
    Run minimal = Drive(stack.gateway, "minimal", kJobs);
    g_rates.minimal = minimal.jobs_per_s;
    g_rates.minimal_cpu_us = minimal.cpu_us_per_job;
    state.counters["jobs_per_s"] = g_rates.minimal;
  }
}

// The plain worker: per job, what any correct answer needs, written straight on the
// libraries the service uses (nlohmann::json, the Redis client, the gateway client).
class HandWrittenWorker {
 public:
  HandWrittenWorker(std::shared_ptr<redisdb::Client> redis, std::string project) : redis_(std::move(redis)) {
    // The windows every warm job finds: three numbers per tag of Settings().
    for (int i = 0; i < kTags; ++i) {
      windows_[fmt::format(
          "{}\x1f"
          "a{}|t{}",
          project, i % 5, i)] = {Value(1.5), Value(2.5), Value(3.5)};
    }
  }

  void Handle(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
    auto ctx = Context::Background().WithTimeout(60s);
    logger::PlainLine(fmt::format("handleJob: {} \n", client.Describe()));
    logger::PlainLine(fmt::format(
        "job: {{Key:{} Type:{} ProcessInstanceKey:{} BpmnProcessId:{} ProcessDefinitionVersion:{} "
        "ProcessDefinitionKey:{} ElementId:{} ElementInstanceKey:{} CustomHeaders:{} Worker:{} Retries:{} Deadline:{} "
        "Variables:{}}} \n",
        job.Key, job.Type, job.ProcessInstanceKey, job.BpmnProcessId, job.ProcessDefinitionVersion,
        job.ProcessDefinitionKey, job.ElementId, job.ElementInstanceKey, job.CustomHeaders, job.Worker, job.Retries,
        job.Deadline, job.Variables));
    Value headers = Value::parse(job.CustomHeaders, nullptr, false);
    Value variables = Value::parse(job.Variables, nullptr, false);
    if (!headers.is_object() || !headers.contains("config") || !variables.is_object()) return Fail(client, job);
    Value config = Value::parse(headers["config"].get<std::string>(), nullptr, false);
    const auto project_it = variables.find("#project");
    if (!config.is_object() || project_it == variables.end() || !project_it->is_string()) return Fail(client, job);
    const std::string project = project_it->get<std::string>();

    const Value& tags = config["tags"];
    std::vector<std::string> ids;
    for (const Value& tag : tags) {
      const std::string& id = tag["node"]["id"].get_ref<const std::string&>();
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    auto records = redis_->HMGet(ctx, project + "/node", ids);
    if (!records) return Fail(client, job);
    std::unordered_map<std::string, std::string> models;
    for (std::size_t i = 0; i < ids.size() && i < records->size(); ++i) {
      if (!(*records)[i].is_string()) continue;
      Value record = Value::parse((*records)[i].get_ref<const std::string&>(), nullptr, false);
      if (record.is_object()) models[ids[i]] = record.value("model", "");
    }

    Value result = Value::object();
    for (const Value& tag : tags) {
      const std::string& asset = tag["node"]["id"].get_ref<const std::string&>();
      const std::string& tag_id = tag["id"].get_ref<const std::string&>();
      if (!models.contains(asset)) continue;
      auto window = windows_.find(project + "\x1f" + asset + "|" + tag_id);
      if (window == windows_.end()) continue;
      const std::vector<Value>& w = window->second;
      Value picked = Value::object();
      for (const Value& position : config["preType"]) {
        const std::string& p = position.get_ref<const std::string&>();
        if (p == "first") picked["first"] = w[w.size() - 1];
        if (p == "second") picked["second"] = w[1];
        if (p == "third") picked["third"] = w[0];
      }
      Value& entry = result[asset];
      if (!entry.contains("#$node")) {
        entry["#$node"] = Value{{"id", asset}, {"_tableName", "node"}};
        entry["time"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
      }
      entry[tag_id] = std::move(picked);
    }
    variables[job.ElementId] = std::move(result);
    (void)client.CompleteJob(ctx, job.Key, variables.dump());
  }

 private:
  static void Fail(zeebe::JobClient& client, const zeebe::ActivatedJob& job) {
    (void)zeebe::FailJobText(Context::Background().WithTimeout(60s), client, job, "bad job");
  }

  const std::shared_ptr<redisdb::Client> redis_;
  std::unordered_map<std::string, std::vector<Value>> windows_;
};

// Warm service jobs and the hand-written worker's, each on a stack of its own, measured in
// alternating rounds so that both see the same machine.
void BM_WarmBesideHandWritten(benchmark::State& state) {
  logger::SetLevel(logger::kError);
  constexpr int kRounds = 5;
  for (auto _ : state) {
    Stack service_stack, hand_stack;
    for (Stack* s : {&service_stack, &hand_stack}) {
      if (auto st = s->Start(); !st) {
        state.SkipWithError(st.error().Text().c_str());
        return;
      }
    }
    const std::string project = fmt::format("benchhand{}", ::getpid());
    if (auto st = service_stack.Seed(project); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
    auto service =
        std::make_shared<app::bll::PreData>(service_stack.ServiceOptions(std::make_shared<ThreadPool>(kLookupThreads)));
    service->JobHandler();
    auto hand = std::make_shared<HandWrittenWorker>(hand_stack.redis, project);
    auto worker =
        hand_stack.zb->NewJobWorker()
            .JobType("prevData")
            .Handler([hand](zeebe::JobClient& client, const zeebe::ActivatedJob& job) { hand->Handle(client, job); })
            .Open();
    if (!worker) {
      state.SkipWithError(worker.error().Text().c_str());
      return;
    }
    Drive(service_stack.gateway, project, 1);  // creates the windows
    Drive(hand_stack.gateway, project, 1);
    const char* side_env = std::getenv("MORVATH_PROFILE_SIDE");
    const std::string side = side_env != nullptr ? side_env : "";
    for (int round = 0; round < kRounds; ++round) {
      const Run svc = side == "hand" ? Run{} : Drive(service_stack.gateway, project, kJobs);
      const Run plain = side == "service" ? Run{} : Drive(hand_stack.gateway, project, kJobs);
      g_rates.service_cpu_us.push_back(svc.cpu_us_per_job);
      g_rates.hand_cpu_us.push_back(plain.cpu_us_per_job);
      g_rates.hand_cpu_ratios.push_back(plain.cpu_us_per_job / svc.cpu_us_per_job);
    }
    state.counters["failed_jobs"] =
        static_cast<double>(service_stack.gateway.Failures().size() + hand_stack.gateway.Failures().size());
    state.counters["service_activations"] = static_cast<double>(service_stack.gateway.Activations().size());
    state.counters["hand_activations"] = static_cast<double>(hand_stack.gateway.Activations().size());
  }
}

// Warm jobs of a service whose windows are the fleet's, in the local Redis, beside the same
// service keeping them in memory, each on a stack of its own, in alternating rounds: the
// price of fleet mode on the warm road (one script call per job besides the asset read).
void BM_WarmFleetBesideMemory(benchmark::State& state) {
  logger::SetLevel(logger::kError);
  constexpr int kRounds = 5;
  for (auto _ : state) {
    Stack memory_stack, fleet_stack;
    for (Stack* s : {&memory_stack, &fleet_stack}) {
      if (auto st = s->Start(); !st) {
        state.SkipWithError(st.error().Text().c_str());
        return;
      }
    }
    const std::string project = fmt::format("benchfleet{}", ::getpid());
    const std::string prefix = project + ":";
    for (Stack* s : {&memory_stack, &fleet_stack}) {
      if (auto st = s->Seed(project); !st) {
        state.SkipWithError(st.error().Text().c_str());
        return;
      }
    }
    auto fleet = app::windows::Fleet::New(fleet_stack.redis, app::windows::FleetOptions{.prefix = prefix});
    if (!fleet) {
      state.SkipWithError(fleet.error().Text().c_str());
      return;
    }
    (void)fleet->component->WaitBeat(Context::Background().WithTimeout(5s), 0);
    auto memory =
        std::make_shared<app::bll::PreData>(memory_stack.ServiceOptions(std::make_shared<ThreadPool>(kLookupThreads)));
    auto options = fleet_stack.ServiceOptions(std::make_shared<ThreadPool>(kLookupThreads));
    options.store = app::windows::NewRedisStore(
        app::windows::RedisStoreOptions{.windows = std::make_shared<app::windows::RedisWindows>(
                                            fleet_stack.redis, app::windows::RedisWindowsOptions{.prefix = prefix}),
                                        .fleet = fleet->component});
    auto in_fleet = std::make_shared<app::bll::PreData>(std::move(options));
    memory->JobHandler();
    in_fleet->JobHandler();
    Drive(memory_stack.gateway, project, 1);  // creates the windows
    Drive(fleet_stack.gateway, project, 1);
    for (int round = 0; round < kRounds; ++round) {
      const Run mem = Drive(memory_stack.gateway, project, kJobs);
      const Run fl = Drive(fleet_stack.gateway, project, kJobs);
      g_rates.memory_cpu_us.push_back(mem.cpu_us_per_job);
      g_rates.fleet_cpu_us.push_back(fl.cpu_us_per_job);
      g_rates.fleet_cpu_ratios.push_back(fl.cpu_us_per_job / mem.cpu_us_per_job);
    }
    state.counters["failed_jobs"] =
        static_cast<double>(memory_stack.gateway.Failures().size() + fleet_stack.gateway.Failures().size());
    state.counters["fleet_history_queries"] = static_cast<double>(fleet_stack.core.Requests().size());
    std::vector<std::string> keys{prefix + "fleet"};
    for (int i = 0; i < 5; ++i) keys.push_back(app::windows::AssetKey(prefix, project, fmt::format("a{}", i)));
    (void)fleet_stack.redis->Del(Context::Background(), keys);
    fleet->release();
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ResidentWithMillionWindows(benchmark::State& state) {
  for (auto _ : state) {
    auto& cache = app::config::GlobalTagValCache();
    for (int i = 0; i < 1'000'000; ++i) {
      app::config::StoreWithProjectInterface("benchmem", fmt::format("asset{:06}|tag{:02}", i / 10, i % 10),
                                             {Value(1.5), Value(2.5), Value(3.5)}, cache);
    }
    state.counters["resident_MiB"] = static_cast<double>(bench::ResidentBytes()) / (1 << 20);
  }
}

// windows_max: the store's ceiling (0: none; 2,000,000: the samples' setting, never reached
// here, so the bookkeeping is all it adds).
BENCHMARK(BM_ServiceJobs)
    ->ArgName("windows_max")
    ->Arg(0)
    ->Arg(2'000'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmBesideHandWritten)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmFleetBesideMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalWorker)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdJobSlowCore)
    ->ArgName("lookup_threads")
    ->Arg(kLookupThreads)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResidentWithMillionWindows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvath

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using morvath::g_rates;
  if (g_rates.minimal > 0) {
    std::printf("service (warm windows, %d tags/job): %.0f jobs/s; minimal worker: %.0f jobs/s; ratio %.2f\n",
                morvath::kTags, g_rates.warm, g_rates.minimal, g_rates.warm / g_rates.minimal);
    std::printf("service (cold, every tag a window miss): %.0f jobs/s\n", g_rates.cold);
    std::printf(
        "process CPU per job (service or worker, gateway double and client together): service %.0f us, "
        "minimal worker %.0f us\n",
        g_rates.warm_cpu_us, g_rates.minimal_cpu_us);
  }
  if (!g_rates.hand_cpu_ratios.empty()) {
    std::printf("warm job CPU, hand-written worker / service, per round:");
    for (std::size_t i = 0; i < g_rates.hand_cpu_ratios.size(); ++i) {
      std::printf(" %.2f (%.0f/%.0f us)", g_rates.hand_cpu_ratios[i], g_rates.hand_cpu_us[i],
                  g_rates.service_cpu_us[i]);
    }
    std::printf("; median %.2f\n", morvath::Median(g_rates.hand_cpu_ratios));
  }
  if (!g_rates.fleet_cpu_ratios.empty()) {
    std::printf("warm job CPU, fleet mode / memory mode, per round:");
    for (std::size_t i = 0; i < g_rates.fleet_cpu_ratios.size(); ++i) {
      std::printf(" %.2f (%.0f/%.0f us)", g_rates.fleet_cpu_ratios[i], g_rates.fleet_cpu_us[i],
                  g_rates.memory_cpu_us[i]);
    }
    std::printf("; median %.2f\n", morvath::Median(g_rates.fleet_cpu_ratios));
  }
  if (g_rates.delay_ratio > 0) {
    std::printf(
        "cold job (%d tags) against a core answering after %lld ms: jobs_delay_ratio %.2f (lookups on %zu threads, "
        "all of a job at once); %.2f one after another\n",
        morvath::kTags, static_cast<long long>(morvath::kCoreDelay.count()), g_rates.delay_ratio,
        morvath::kLookupThreads, g_rates.delay_ratio_sequential);
  }
  return 0;
}
