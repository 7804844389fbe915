#include "internal/app/app.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "internal/app/config/config.h"
#include "service/init/logger/new_logger.h"
#include "service/logger/logger.h"
#include "service/util/mutex.h"

namespace morvath::app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWatchedSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};
constexpr std::chrono::seconds kDefaultGrace{20};
// A stop signal during start-up: how long the start-up may take to give up.
constexpr auto kStartupAbandonWait = 900ms;
// The stop sequence after the drain: every release together, then the final pause; with
// the drain's grace this keeps the whole stop within grace + 2 s.
constexpr auto kReleaseBudget = 800ms;
constexpr auto kReleaseShare = 400ms;
constexpr auto kFinalPause = 1s;

// The events the main task waits for: a signal (a queue of capacity one: a signal offered
// while another is still waiting is dropped) and the end of the start-up.
class Events {
 public:
  void OfferSignal(int sig) {
    MutexLock lock(mu_);
    if (signal_) return;
    signal_ = sig;
    cv_.NotifyAll();
  }
  void StartupDone() {
    MutexLock lock(mu_);
    startup_done_ = true;
    cv_.NotifyAll();
  }
  // The next signal, or nullopt once the start-up is done with no signal pending.
  std::optional<int> TakeSignalOrStartup() {
    MutexLock lock(mu_);
    while (!signal_.has_value() && !startup_done_) cv_.Wait(lock);
    return TakeLocked();
  }
  int TakeSignal() {
    MutexLock lock(mu_);
    while (!signal_.has_value()) cv_.Wait(lock);
    return *TakeLocked();
  }
  // Waits for the end of the start-up until `deadline`; true when it ended.
  bool WaitStartup(Clock::time_point deadline) {
    MutexLock lock(mu_);
    while (!startup_done_ && cv_.WaitUntil(lock, deadline)) {
    }
    return startup_done_;
  }

 private:
  std::optional<int> TakeLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::optional<int> sig = signal_;
    signal_.reset();
    return sig;
  }

  Mutex mu_;
  CondVar cv_;
  std::optional<int> signal_ ABSL_GUARDED_BY(mu_);
  bool startup_done_ ABSL_GUARDED_BY(mu_) = false;
};

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "unknown";
  }
}

// Tells the service manager about the state (sd_notify(3): "READY=1", "STOPPING=1",
// "STATUS=..."). Without NOTIFY_SOCKET in the environment it does nothing; a failed send
// changes nothing either: the service works the same under any manager or none.
void NotifyManager(const char* state) { (void)sd_notify(0, state); }

// Blocks the watched signals in the calling thread (and so in every thread started after
// it): from then on they wait, pending, for the signal thread and no longer end the process.
Result<sigset_t> BlockSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWatchedSignals) sigaddset(&set, sig);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Failf("block signals: {}", std::strerror(rc));
  }
  return set;
}

// Starts the one thread that takes the blocked signals `set` with sigwait. The thread and
// the events live until the process ends: signals that arrive during the stop are taken
// and ignored.
Result<std::shared_ptr<Events>> NotifySignals(const sigset_t& set) {
  auto events = std::make_shared<Events>();
  try {
    std::thread([events, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) events->OfferSignal(sig);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Failf("start signal thread: {}", e.what());
  }
  return events;
}

// Runs `release` on a task of its own and waits for it until `deadline`; a release that
// overruns is abandoned (left running) and false is returned.
bool ReleaseWithin(const ReleaseFunc& release, Clock::time_point deadline) {
  if (!release) return true;
  struct Done {
    Mutex mu;
    CondVar cv;
    bool done ABSL_GUARDED_BY(mu) = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([release, done] {
      release();
      MutexLock lock(done->mu);
      done->done = true;
      done->cv.NotifyAll();
    }).detach();
  } catch (const std::system_error&) {
    release();  // no thread to spare: release in place
    return true;
  }
  MutexLock lock(done->mu);
  while (!done->done && done->cv.WaitUntil(lock, deadline)) {
  }
  return done->done;
}

// Ends the process without running static destructors: background tasks of released (or
// abandoned) clients may still be winding down.
[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

Assembler NoComponents() {
  return [](const AssemblyInput&) { return Result<Assembly>(Assembly{}); };
}

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}
Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}
Option SetAssembler(Assembler assembler) {
  return [assembler = std::move(assembler)](options& o) { o.assembler = assembler; };
}

Result<Running> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  if (!o.assembler) return Fail("no component assembler given");

  config::MustLoad(o.ConfigFile);
  config::PrintWithJSON();
  // Written before NewLogger, so always through the logger's initial state.
  logger::WithContext(ctx).Infof("服务启动，运行模式：{}，版本号：{}，进程号：{}", config::C.RunMode, o.Version,
                                 static_cast<long>(::getpid()));

  if (auto warning = config::LoadedWarning(); !warning.empty()) logger::WithContext(ctx).Warnf("{}", warning);

  auto release_logger = logger::NewLogger(config::C.Log);
  if (!release_logger) {
    return Fail(release_logger.error().Wrap(fmt::format("log file (log.outputfile={}): ", config::C.Log.OutputFile)));
  }
  Running running;
  running.release_logger = std::move(*release_logger);
  const int64_t grace = config::C.HTTP.ShutdownTimeout;
  running.grace = grace > 0 ? std::chrono::seconds(grace) : kDefaultGrace;

  auto metrics = std::make_shared<metrics::Metrics>();
  auto admin = admin::NewServer(config::C.HTTP, metrics, o.Version);
  if (!admin) return Fail(admin.error());
  running.admin = admin->component;
  running.release_admin = std::move(admin->release);
  NotifyManager("STATUS=connecting to the servers");
  // On a failed assembly the logger stays set up: the caller logs the error through it.
  auto assembly = o.assembler(AssemblyInput{.ctx = ctx, .metrics = metrics});
  if (!assembly) {
    running.release_admin();
    return Fail(assembly.error());
  }
  running.assembly = std::move(*assembly);

  if (running.assembly.receive_data) (void)running.assembly.receive_data();
  std::fputs("JobHandler:\n", stdout);
  std::fflush(stdout);
  if (running.assembly.job_handler) running.assembly.job_handler();
  running.admin->SetChecks(running.assembly.checks);
  NotifyManager("READY=1\nSTATUS=running: job worker open");
  return running;
}

namespace {

// The stop sequence of a started service; never returns. `drain_deadline` bounds the jobs
// in hand, `exit_by` the whole sequence.
[[noreturn]] void Stop(const logger::Entry& log, Running& running, Clock::time_point drain_deadline,
                       Clock::time_point exit_by, std::string_view exit_line) {
  NotifyManager("STOPPING=1\nSTATUS=stopping: finishing the jobs in hand");
  if (running.admin) running.admin->SetDraining();
  int abandoned = 0;
  std::thread live;
  if (running.assembly.drain_live) live = std::thread(running.assembly.drain_live, drain_deadline);
  if (running.assembly.drain) abandoned = running.assembly.drain(drain_deadline);
  if (live.joinable()) live.join();
  if (abandoned > 0) {
    log.Warnf("{} jobs still in hand after the {}s grace were abandoned (left to the engine's job time-out)", abandoned,
              running.grace.count());
  }

  const auto release_deadline = Clock::now() + kReleaseBudget;
  for (const auto& step : running.assembly.release) {
    if (abandoned > 0 && step.used_by_jobs) continue;  // a job still running uses it
    if (!ReleaseWithin(step.release, std::min(release_deadline, Clock::now() + kReleaseShare))) {
      log.Warnf("release of {} overran its time and was abandoned", step.name);
    }
  }

  log.Infof("{}", exit_line);
  (void)ReleaseWithin(running.release_admin, Clock::now() + 200ms);
  if (running.release_logger) running.release_logger();  // after the last line: it reaches a log file
  std::this_thread::sleep_until(std::min(Clock::now() + kFinalPause, exit_by));
  Exit(0);
}

}  // namespace

Status Run(const Context& ctx, const std::vector<Option>& opts) {
  auto blocked = BlockSignals();
  if (!blocked) return Fail(blocked.error());
  // The configuration is loaded here, on the main task, while no other thread exists; Init's
  // own MustLoad then does nothing. A stop signal meanwhile waits for the signal thread.
  {
    options o;
    for (const auto& opt : opts) {
      if (opt) opt(o);
    }
    NotifyManager("STATUS=loading the configuration");
    config::MustLoad(o.ConfigFile);
  }
  auto events_or = NotifySignals(*blocked);
  if (!events_or) return Fail(events_or.error());
  const std::shared_ptr<Events> events = *events_or;
  const logger::Entry log = logger::WithContext(ctx);

  // The start-up runs on a task of its own so that a stop signal is acted on at once.
  auto [startup_ctx, cancel_startup] = ctx.WithCancel();
  auto outcome = std::make_shared<std::optional<Result<Running>>>();
  std::thread startup([events, outcome, startup_ctx = startup_ctx, opts] {
    Result<Running> r = Init(startup_ctx, opts);
    *outcome = std::move(r);
    events->StartupDone();
  });

  std::optional<int> sig = events->TakeSignalOrStartup();
  while (sig && *sig == SIGHUP) {
    log.Infof("接收到信号[{}]", SignalName(*sig));
    sig = events->TakeSignalOrStartup();
  }
  if (sig) {
    // A stop signal before the start-up ended: cancel it and give it a moment to let go.
    const auto stop_started = Clock::now();
    log.Infof("接收到信号[{}]", SignalName(*sig));
    NotifyManager("STOPPING=1\nSTATUS=stopping: start-up abandoned");
    cancel_startup();
    if (!events->WaitStartup(stop_started + kStartupAbandonWait)) {
      startup.detach();
      log.Infof("start-up abandoned on a stop signal (a start-up step was still running)");
      Exit(0);
    }
    startup.join();
    if (outcome->has_value() && outcome->value()) {
      // The start-up finished before it saw the cancellation: an ordinary stop.
      Running& running = *outcome->value();
      Stop(log, running, stop_started + running.grace, stop_started + running.grace + 2s - 50ms, "服务退出");
    }
    log.Infof("start-up abandoned on a stop signal");
    Exit(0);
  }
  startup.join();
  Result<Running>& started = outcome->value();
  if (!started) return Fail(started.error());
  Running& running = *started;

  // Running: a hang-up is logged and ignored; any other stop signal ends the service.
  for (;;) {
    int s = events->TakeSignal();
    log.Infof("接收到信号[{}]", SignalName(s));
    if (s != SIGHUP) break;
  }
  const auto stop_started = Clock::now();
  Stop(log, running, stop_started + running.grace, stop_started + running.grace + 2s - 50ms, "服务退出");
}

}  // namespace morvath::app
