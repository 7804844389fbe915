/*
 * Serves health, readiness and metrics over HTTP or HTTPS, and runs the readiness checks behind
 * it. Each check has a Runner with its own thread; a readiness request asks every current Runner
 * for a run, then collects the answers, so a slow probe delays a request only up to its budget.
 * SetChecks may replace the Runners while requests are served, which is why they are shared
 * pointers copied under the lock. Shutdown ends the listener before the Runners, because request
 * threads wait on them.
 */
#include "service/admin/admin.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "service/util/json/json.h"
#include "service/util/mutex.h"

namespace morvath::admin {

namespace {

using Clock = std::chrono::steady_clock;

// Counted from the end of a run: one that finishes at 0.8 s is reused until 2.8 s, so frequent
// requests do not multiply probes.
constexpr auto kResultTtl = std::chrono::seconds(2);
constexpr auto kProbeBudget = std::chrono::seconds(1);
// The text states kProbeBudget in words; change both together.
constexpr const char* kTimedOut = "check timed out after 1s";
constexpr std::size_t kHttpThreads = 4;
// Short, so that an idle scrape connection does not hold the release.
constexpr time_t kKeepAliveSeconds = 1;

// One check and the thread that runs its probe. Request threads ask for a run (Refresh)
// and wait for its result (Await); at most one run is in flight at any time.
class Runner {
 public:
  // The thread starts in the body, not in the initialiser list: mu_, cv_ and the flags are
  // declared after thread_ and must exist before Loop uses them.
  explicit Runner(Check check) : check_(std::move(check)) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    base_ = ctx;
    cancel_ = std::move(cancel);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Runner() {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  const std::string& Name() const { return check_.name; }

  // Starts a run unless a result younger than kResultTtl exists or a run is in flight.
  void Refresh(Clock::time_point now) {
    MutexLock lock(mu_);
    // A probe that overruns keeps running_ set, so no second run is stacked on it and started_
    // keeps its old value.
    if (stopping_ || running_) return;
    if (result_ && now - result_at_ < kResultTtl) return;
    running_ = true;
    started_ = now;
    cv_.NotifyAll();
  }

  // The check's answer: waits for a run in flight until kProbeBudget after it started.
  // Returns {ok, text}.
  std::pair<bool, std::string> Await() {
    MutexLock lock(mu_);
    // Measured from the run's start, not from this call. If a run began at 0 s and still hangs at
    // 5 s, the deadline of 1 s has passed and the caller gets the timeout answer without another
    // full wait.
    const auto deadline = started_ + kProbeBudget;
    while (running_ && cv_.WaitUntil(lock, deadline)) {
    }
    if (running_) return {false, kTimedOut};
    if (!result_) return {false, "check not run"};  // only after Stop
    if (*result_) return {true, "ok"};
    return {false, result_->error().Text()};
  }

  // Tells the thread to end after the run in flight (whose Context is cancelled).
  void Stop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    // stopping_ is set first, so when the cancelled probe returns, Loop sees the flag on its next
    // pass and ends.
    cancel_();
    cv_.NotifyAll();
  }

  // Blocks until the probe in flight returns; cancelling only asks it to, so a probe has to end
  // when its Context does.
  void Join() {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    MutexLock lock(mu_);
    for (;;) {
      while (!stopping_ && !running_) cv_.Wait(lock);
      if (stopping_) break;
      // The probe runs without the lock, so that Await can time out and Refresh can return
      // meanwhile.
      lock.Unlock();
      Status st = Probe();
      lock.Lock();
      running_ = false;
      result_ = std::move(st);
      result_at_ = Clock::now();
      cv_.NotifyAll();
    }
    // A run may have been asked for but not begun when Stop came; clearing the flag lets its
    // waiters go before their deadline.
    running_ = false;
    cv_.NotifyAll();
  }

  Status Probe() {
    if (!check_.probe) return Fail("check has no probe");
    // An exception leaving the thread's function would end the process, so it becomes a failed
    // result instead.
    try {
      // Derived from base_, so the probe's Context ends at the budget or on Stop, whichever comes
      // first.
      return check_.probe(base_.WithTimeout(kProbeBudget));
    } catch (const std::exception& e) {
      return Failf("check failed: {}", e.what());
    } catch (...) {
      return Fail("check failed");
    }
  }

  const Check check_;
  Context base_;
  std::function<void()> cancel_;
  std::thread thread_;

  Mutex mu_;
  CondVar cv_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool running_ ABSL_GUARDED_BY(mu_) = false;  // a run was asked for and has not finished
  Clock::time_point started_ ABSL_GUARDED_BY(mu_);
  std::optional<Status> result_ ABSL_GUARDED_BY(mu_);
  Clock::time_point result_at_ ABSL_GUARDED_BY(mu_);
};

struct Answer {
  int status;
  std::string body;
};

std::string StatusBody(std::string_view status) {
  std::map<std::string, std::string> body{{"status", std::string(status)}};
  return json::Marshal(body).value_or("{}");
}

}  // namespace

// The state behind Server. mu guards the flags and the Runner lists; the other members are set up
// by NewServer before the listener thread starts.
struct Server::Impl {
  std::shared_ptr<metrics::Metrics> metrics;
  std::string version;
  int port = 0;
  bool tls = false;
  std::unique_ptr<httplib::Server> http;  // null: no listener
  std::thread listener;

  Mutex mu;
  bool checks_set ABSL_GUARDED_BY(mu) = false;
  bool draining ABSL_GUARDED_BY(mu) = false;
  bool shut ABSL_GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<Runner>> runners ABSL_GUARDED_BY(mu);
  std::vector<std::shared_ptr<Runner>> retired ABSL_GUARDED_BY(mu);  // replaced by a later SetChecks

  Answer Ready() {
    std::vector<std::shared_ptr<Runner>> current;
    {
      // Held only to copy the list: waiting for probes under mu would block SetChecks and
      // SetDraining. The copies keep replaced Runners alive until this request is done.
      MutexLock lock(mu);
      if (draining) return {503, StatusBody("draining")};
      if (!checks_set) return {503, StatusBody("starting")};
      current = runners;
    }
    // All Runners are refreshed before any is awaited, so probes overlap: three that hang cost
    // about one second together, not three.
    const auto now = Clock::now();
    for (auto& r : current) r->Refresh(now);
    std::map<std::string, std::string> body;
    bool all_ok = true;
    for (auto& r : current) {
      auto [ok, text] = r->Await();
      all_ok = all_ok && ok;
      body[r->Name()] = std::move(text);
    }
    return {all_ok ? 200 : 503, json::Marshal(body).value_or("{}")};
  }

  // The liveness route looks at no state, so it still answers ok while readiness reports draining
  // or a failed check.
  void Route() {
    http->Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    http->Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
      Answer a = Ready();
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    http->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(metrics::Render(*metrics, version), metrics::kContentType);
    });
  }

  void Shutdown() {
    std::vector<std::shared_ptr<Runner>> all;
    {
      MutexLock lock(mu);
      // Only the first call does the work, so Close followed by the destructor is fine.
      if (shut) return;
      shut = true;
    }
    if (http) http->stop();
    // After this join no request is left that could ask a Runner for a result.
    if (listener.joinable()) listener.join();
    {
      MutexLock lock(mu);
      all = std::move(runners);
      all.insert(all.end(), retired.begin(), retired.end());
      retired.clear();
    }
    // Stopping all before joining any lets the cancelled probes wind down side by side.
    for (auto& r : all) r->Stop();
    for (auto& r : all) r->Join();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->Shutdown(); }

void Server::Close() { impl_->Shutdown(); }

void Server::SetChecks(std::vector<Check> checks) {
  std::vector<std::shared_ptr<Runner>> fresh;
  fresh.reserve(checks.size());
  for (auto& c : checks) fresh.push_back(std::make_shared<Runner>(std::move(c)));
  MutexLock lock(impl_->mu);
  if (impl_->shut) {
    // Shutdown has set its flag and would not pick these up, so they are joined here, outside the
    // lock because Join can wait.
    lock.Unlock();
    for (auto& r : fresh) r->Join();
    return;
  }
  // Old Runners are only stopped here and joined in Shutdown, so a slow probe does not hold up the
  // replacement.
  for (auto& r : impl_->runners) r->Stop();
  impl_->retired.insert(impl_->retired.end(), impl_->runners.begin(), impl_->runners.end());
  impl_->runners = std::move(fresh);
  impl_->checks_set = true;
}

void Server::SetDraining() {
  MutexLock lock(impl_->mu);
  impl_->draining = true;
}

int Server::Port() const { return impl_->port; }

bool Server::Tls() const { return impl_->tls; }

Result<Built<std::shared_ptr<Server>>> NewServer(const config::HTTP& cfg, std::shared_ptr<metrics::Metrics> m,
                                                 std::string version) {
  if (cfg.Port < 0) return Failf("admin listener (http.port={}): port must not be negative", cfg.Port);
  if (cfg.Port > 65535) return Failf("admin listener (http.port={}): port must be at most 65535", cfg.Port);
  if (cfg.ShutdownTimeout < 0) {
    return Failf("admin listener (http.shutdowntimeout={}): must not be negative", cfg.ShutdownTimeout);
  }
  if (cfg.MaxContentLength < 0) {
    return Failf("admin listener (http.maxcontentlength={}): must not be negative", cfg.MaxContentLength);
  }
  if (cfg.CertFile.empty() != cfg.KeyFile.empty()) {
    return Fail("admin listener (http.certfile/http.keyfile): both or neither must be set");
  }

  auto impl = std::make_unique<Server::Impl>();
  // The metrics route dereferences this pointer, so a null argument is replaced by an empty set.
  impl->metrics = m ? std::move(m) : std::make_shared<metrics::Metrics>();
  impl->version = std::move(version);

  // Port 0 means no listener: http stays null and no thread starts, yet a Server is still returned
  // and takes checks.
  if (cfg.Port != 0) {
    const std::string host = cfg.Host.empty() ? "0.0.0.0" : cfg.Host;
    impl->tls = !cfg.CertFile.empty();
    if (impl->tls) {
      auto ssl = std::make_unique<httplib::SSLServer>(cfg.CertFile.c_str(), cfg.KeyFile.c_str());
      if (!ssl->is_valid()) {
        return Failf("admin listener (http.certfile={}, http.keyfile={}): cannot load the certificate or key",
                     cfg.CertFile, cfg.KeyFile);
      }
      impl->http = std::move(ssl);
    } else {
      impl->http = std::make_unique<httplib::Server>();
    }
    auto& http = *impl->http;
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second listener share
    // a port that is already in use instead of failing here.
    http.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    http.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
    http.set_keep_alive_timeout(kKeepAliveSeconds);
    // 0 leaves the library's own limit in place.
    if (cfg.MaxContentLength > 0) http.set_payload_max_length(static_cast<std::size_t>(cfg.MaxContentLength));
    impl->Route();

    // Cleared so that a bind failure that sets no errno is not reported with a stale one.
    errno = 0;
    if (!http.bind_to_port(host, static_cast<int>(cfg.Port))) {
      const int err = errno;
      return Failf("admin listener (http.host={}, http.port={}): cannot bind: {}", host, cfg.Port,
                   err != 0 ? std::strerror(err) : "address not available");
    }
    impl->port = static_cast<int>(cfg.Port);

    // Serve on a thread of our own; return once the loop runs, so that a release right
    // after the factory finds a running server to stop.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The reference stays valid when impl is moved below, since the server object is on the heap.
    // done ends the wait if listening returns at once; is_running alone might never become true.
    impl->listener = std::thread([&http, done] {
      http.listen_after_bind();
      done->store(true);
    });
    while (!http.is_running() && !done->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!http.is_running()) {
      // Destroying a joinable std::thread terminates the process, so it is joined before the error
      // return.
      impl->listener.join();
      return Failf("admin listener (http.host={}, http.port={}): cannot listen", host, cfg.Port);
    }
  }

  auto server = std::make_shared<Server>(std::move(impl));
  // The release function holds the Server too, so it can be called after the caller has dropped
  // its own pointer.
  ReleaseFunc release = Once([server] { server->Close(); });
  return Built<std::shared_ptr<Server>>{server, std::move(release)};
}

}  // namespace morvath::admin
