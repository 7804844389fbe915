#include "internal/app/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/app/config/config.h"
#include "service/init/logger/new_logger.h"
#include "service/logger/logger.h"

namespace morvath::app {
namespace {

constexpr int kWatchedSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// A queue of capacity one: a signal offered while another is still waiting is dropped.
class SignalQueue {
 public:
  void Offer(int sig) {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = sig;
    cv_.notify_one();
  }
  int Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_.has_value(); });
    int sig = *pending_;
    pending_.reset();
    return sig;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // mu_ guards the following.
  std::optional<int> pending_;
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

// Blocks the watched signals in the calling thread (and so in every thread started after
// it) and starts the one thread that takes them with sigwait and offers them to the
// queue. The thread and the queue live until the process ends: signals that arrive during
// release or the final pause are taken and ignored.
Result<std::shared_ptr<SignalQueue>> NotifySignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWatchedSignals) sigaddset(&set, sig);
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Failf("block signals: {}", std::strerror(rc));
  }
  auto queue = std::make_shared<SignalQueue>();
  try {
    std::thread([queue, set] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0) queue->Offer(sig);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Failf("start signal thread: {}", e.what());
  }
  return queue;
}

}  // namespace

Assembler NoComponents() {
  return [] {
    return Result<Assembly>(Assembly{
        .receive_data = [] { return Ok(); },
        .job_handler = [] {},
        .release = [] {},
    });
  };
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

Result<ReleaseFunc> Init(const Context& ctx, const std::vector<Option>& opts) {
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

  auto release_logger = logger::NewLogger(config::C.Log);
  if (!release_logger) return Fail(release_logger.error());

  auto assembly = o.assembler();
  if (!assembly) return Fail(assembly.error());

  if (assembly->receive_data) (void)assembly->receive_data();
  std::fputs("JobHandler:\n", stdout);
  std::fflush(stdout);
  if (assembly->job_handler) assembly->job_handler();

  return Once([release_components = std::move(assembly->release), release_logger = std::move(*release_logger)] {
    if (release_components) release_components();
    if (release_logger) release_logger();
  });
}

Status Run(const Context& ctx, const std::vector<Option>& opts) {
  auto signals = NotifySignals();
  if (!signals) return Fail(signals.error());

  auto release = Init(ctx, opts);
  if (!release) return Fail(release.error());

  // A hang-up is logged and ignored; any other stop signal ends the service.
  for (;;) {
    int sig = (*signals)->Take();
    logger::WithContext(ctx).Infof("接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) break;
  }

  (*release)();
  logger::WithContext(ctx).Infof("服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(stdout);
  std::fflush(stderr);
  // Background tasks of the released clients may still be winding down; leave without
  // running static destructors under them.
  ::_exit(0);
}

}  // namespace morvath::app
