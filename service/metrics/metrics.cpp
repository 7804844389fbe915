// The service's metrics and their exposition.
//
// The exposition uses prometheus-cpp: Render builds prometheus::MetricFamily values from our
// own atomics and writes them with prometheus::TextSerializer. The counters, gauges and
// histograms themselves are our own lock-free types rather than prometheus-cpp's, because
// prometheus-cpp's Histogram::Observe takes a std::mutex per observation and the hot paths
// (per live message, per job, per history lookup) must take no lock per message or job.
#include "service/metrics/metrics.h"

#include <dirent.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

namespace morvath::metrics {

namespace {

// Puts the bounds into the form the histogram needs: sorted for the binary search in Observe, and
// free of duplicates, which would give two buckets with the same bound. Infinity is dropped
// because the constructor adds a +Inf bucket of its own. For example {1, 0.5, 1, inf} becomes
// {0.5, 1}, which makes three buckets.
std::vector<double> CleanBounds(std::vector<double> bounds) {
  std::erase_if(bounds, [](double b) { return !std::isfinite(b); });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return bounds;
}

}  // namespace

// The bucket array is sized from bounds_, so bounds_ must be initialised first, which means
// declared before buckets_ in the class. The extra slot at the end is the +Inf bucket.
Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_(CleanBounds(std::move(upper_bounds))),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double seconds) noexcept {
#if MORVATH_METRICS_COUNTING
  // The first bound >= seconds ("le"); NaN and values above the last bound go to +Inf.
  std::size_t i = bounds_.size();
  // NaN compares false with every bound, so lower_bound would return the first bucket; the test
  // keeps it in +Inf.
  if (!std::isnan(seconds)) {
    // A bound belongs to its own bucket. With the job bounds, 0.01 and 0.007 both land in index 1
    // (le 0.01), while 70 is past the last bound and gives index 13, the +Inf slot.
    i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin());
  }
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  double old = sum_.load(std::memory_order_relaxed);
  // A failed exchange loads the current sum into old, so the next try adds to the fresh value and
  // no concurrent observation is lost.
  while (!sum_.compare_exchange_weak(old, old + seconds, std::memory_order_relaxed)) {
  }
#else
  (void)seconds;
#endif
}

// Observe counts each value in one bucket only; the running total turns these into the cumulative
// counts the exposition needs. Buckets holding 2, 0 and 1 are reported as 2, 2 and 3. There is at
// least one element, the +Inf one, even without any bounds.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.upper_bounds = bounds_;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // Taken from the same loads as the buckets, so the count equals the +Inf bucket even while other
  // threads observe.
  s.count = running;
  // Loaded apart from the buckets, so under concurrent use the sum may include a value that the
  // count does not, or the reverse.
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

// These texts become label values in the exposition, so changing one starts a new time series and
// breaks queries on the old one. The switch has no default, which lets a compiler warn when an
// enumerator is added without a label. kCount_ is no real reason and falls through to "unknown".
std::string_view DropReasonLabel(DropReason reason) {
  switch (reason) {
    case DropReason::kDecode:
      return "decode";
    case DropReason::kTopic:
      return "topic";
    case DropReason::kAsset:
      return "asset";
    case DropReason::kNoModel:
      return "no_model";
    case DropReason::kOverload:
      return "overload";
    case DropReason::kAssetWait:
      return "asset_wait";
    case DropReason::kCount_:
      break;
  }
  return "unknown";
}

// Same pattern as DropReasonLabel: a new operation needs its label here, or it is exposed as
// "unknown".
std::string_view WindowOpLabel(WindowOp op) {
  switch (op) {
    case WindowOp::kReadOrClaim:
      return "read_or_claim";
    case WindowOp::kFill:
      return "fill";
    case WindowOp::kRelease:
      return "release";
    case WindowOp::kApply:
      return "apply";
    case WindowOp::kInvalidate:
      return "invalidate";
    case WindowOp::kMoveGeneration:
      return "move_generation";
    case WindowOp::kCount_:
      break;
  }
  return "unknown";
}

// Render walks the values below kCount_ and asks here for each label, so a new reason has to be
// placed before kCount_ to be exposed.
std::string_view InvalidateReasonLabel(InvalidateReason reason) {
  switch (reason) {
    case InvalidateReason::kApplyFailed:
      return "apply_failed";
    case InvalidateReason::kLiveDown:
      return "live_down";
    case InvalidateReason::kCount_:
      break;
  }
  return "unknown";
}

std::string_view InvalidateScopeLabel(InvalidateScope scope) {
  switch (scope) {
    case InvalidateScope::kAsset:
      return "asset";
    case InvalidateScope::kAll:
      return "all";
    case InvalidateScope::kCount_:
      break;
  }
  return "unknown";
}

std::vector<double> JobDurationBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10, 30, 60}; }

// The job bounds plus two finer ones, 1 ms and 2.5 ms, at the low end.
std::vector<double> LookupDurationBuckets() {
  return {.001, .0025, .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10, 30, 60};
}

Metrics::Metrics() : job_duration(JobDurationBuckets()), history_lookup_duration(LookupDurationBuckets()) {}

// Setter and reader share source_mu_, and the reader keeps it while the source runs. Once this
// returns, the previous source is therefore no longer running, and what it captured may be
// destroyed; an empty function detaches it.
void Metrics::SetWindowsSource(std::function<int64_t()> source) {
  MutexLock lock(source_mu_);
  windows_source_ = std::move(source);
}

// The source is called with source_mu_ held, so it must not call the source setters or readers of
// this object, which take the same mutex. Without a source the value is 0.
int64_t Metrics::Windows() const {
  MutexLock lock(source_mu_);
  return windows_source_ ? windows_source_() : 0;
}

void Metrics::SetWindowEvictionsSource(std::function<uint64_t()> source) {
  MutexLock lock(source_mu_);
  evictions_source_ = std::move(source);
}

uint64_t Metrics::WindowEvictions() const {
  MutexLock lock(source_mu_);
  return evictions_source_ ? evictions_source_() : 0;
}

// Both sources change under one lock, so a reader does not find one of them replaced and the other
// still waiting.
void Metrics::SetFleetSources(std::function<std::optional<std::chrono::milliseconds>()> generation_age,
                              std::function<int64_t()> members) {
  MutexLock lock(source_mu_);
  generation_age_source_ = std::move(generation_age);
  members_source_ = std::move(members);
}

// Three cases: no source set gives an age of 0, a source that returns nullopt means there is no
// age to report, and otherwise the source's value is passed on. Render writes a sample for the
// first and the last only.
std::optional<std::chrono::milliseconds> Metrics::FleetGenerationAge() const {
  MutexLock lock(source_mu_);
  return generation_age_source_ ? generation_age_source_() : std::chrono::milliseconds(0);
}

int64_t Metrics::FleetMembers() const {
  MutexLock lock(source_mu_);
  return members_source_ ? members_source_() : 0;
}

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The process_* values of the calling process, read from /proc; each is absent when its
// source cannot be read.
struct ProcessStats {
  std::optional<double> cpu_seconds;
  std::optional<double> resident_bytes;
  std::optional<double> open_fds;
  std::optional<double> start_time;
};

// Looks for the line that starts with "btime", the boot time in seconds since the epoch. The rest
// of each other line is skipped, so that only the first word of a line is compared.
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double btime = 0;
      if (in >> btime) return btime;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

ProcessStats ReadProcessStats() {
  ProcessStats p;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);

  // /proc/self/stat: the command name is in parentheses and may hold spaces, so the fields
  // are counted from after the last ')': state is field 3, utime 14, stime 15, starttime 22.
  std::ifstream stat_in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_in)), std::istreambuf_iterator<char>());
  // The last ')' is searched because the command name may itself contain one. sysconf gives -1 on
  // failure, and the test on ticks also guards the divisions below.
  if (auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // f[0] is field 3.
    auto field = [&](int n) -> std::optional<double> {
      // The list starts at field 3, so field 14 is f[11] and field 22 is f[19].
      std::size_t i = static_cast<std::size_t>(n - 3);
      if (i >= f.size()) return std::nullopt;
      // stod throws on text that is not a number; the value is then absent and Render goes on
      // without it.
      try {
        return std::stod(f[i]);
      } catch (...) {
        return std::nullopt;
      }
    };
    auto utime = field(14), stime = field(15), start = field(22);
    // Both times are in clock ticks: 250 + 50 ticks at 100 per second are 3 seconds.
    if (utime && stime) p.cpu_seconds = (*utime + *stime) / static_cast<double>(ticks);
    if (start) {
      // The start time is counted in ticks since boot, so it needs the boot time to become a Unix
      // time. With 100 ticks per second, 12345 means 123.45 seconds after boot.
      if (auto boot = BootTime()) p.start_time = *boot + *start / static_cast<double>(ticks);
    }
  }

  std::ifstream statm("/proc/self/statm");
  double size = 0, resident = 0;
  // The values are in pages, and the first one is read only to reach the second. 2560 resident
  // pages of 4096 bytes are 10485760 bytes.
  if (statm >> size >> resident && page > 0) p.resident_bytes = resident * static_cast<double>(page);

  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    double n = 0;
    while (dirent* e = readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (name == std::to_string(own)) continue;  // the descriptor reading the listing
      ++n;
    }
    closedir(dir);
    p.open_fds = n;
  }
  return p;
}

// Collects the metric families in the order they are added, which is also their order in the
// output. Counter, Gauge and Histogram add a family with a single unlabelled sample; a family with
// several labelled samples is made with Add and filled through AddCounter or AddGauge.
class Families {
 public:
  MetricFamily& Add(std::string name, std::string help, MetricType type) {
    families_.push_back(MetricFamily{std::move(name), std::move(help), type, {}});
    return families_.back();
  }

  void Counter(std::string name, std::string help, double v) {
    AddCounter(Add(name, help, MetricType::Counter), {}, v);
  }
  void Gauge(std::string name, std::string help, double v) { AddGauge(Add(name, help, MetricType::Gauge), {}, v); }

  static void AddCounter(MetricFamily& f, Labels labels, double v) {
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = v;
    f.metric.push_back(std::move(m));
  }
  static void AddGauge(MetricFamily& f, Labels labels, double v) {
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = v;
    f.metric.push_back(std::move(m));
  }

  // The parameter type is written metrics::Histogram because inside this class the plain name
  // means this method. The histogram is read once, so the count, sum and buckets below come from
  // the same snapshot.
  void Histogram(std::string name, std::string help, const metrics::Histogram& h) {
    auto& f = Add(std::move(name), std::move(help), MetricType::Histogram);
    const auto s = h.Read();
    ClientMetric m;
    m.histogram.sample_count = s.count;
    m.histogram.sample_sum = s.sum;
    for (std::size_t i = 0; i < s.upper_bounds.size(); ++i) {
      m.histogram.bucket.push_back({s.cumulative[i], s.upper_bounds[i]});
    }
    // The snapshot has one more count than it has bounds; this last one covers all observations
    // and goes out under the bound +Inf.
    m.histogram.bucket.push_back({s.cumulative.back(), std::numeric_limits<double>::infinity()});
    f.metric.push_back(std::move(m));
  }

  const std::vector<MetricFamily>& All() const { return families_; }

 private:
  std::vector<MetricFamily> families_;
};

// The exposition holds doubles, which represent whole numbers exactly up to 2^53.
double D(const metrics::Counter& c) { return static_cast<double>(c.Value()); }
double D(const metrics::Gauge& g) { return static_cast<double>(g.Value()); }

}  // namespace

// Builds the whole text anew on each call, on the calling thread, which also runs the registered
// sources. The values are loaded one after another while the service keeps counting, so related
// metrics may differ by what happened in between.
std::string Render(const Metrics& m, const std::string& version) {
  Families fs;

  Families::AddGauge(
      fs.Add("morvath_build_info", "The version of the running morvath build; the value is 1.", MetricType::Gauge),
      {{"version", version}}, 1);

  const ProcessStats p = ReadProcessStats();
  // A value that could not be read is left out altogether; a 0 would look like a real measurement.
  if (p.cpu_seconds) {
    fs.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", *p.cpu_seconds);
  }
  if (p.resident_bytes) {
    fs.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", *p.resident_bytes);
  }
  if (p.open_fds) fs.Gauge("process_open_fds", "Number of open file descriptors.", *p.open_fds);
  if (p.start_time) {
    fs.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", *p.start_time);
  }

  fs.Counter("morvath_jobs_activated_total", "Jobs activated from the workflow gateway.", D(m.jobs_activated));
  fs.Counter("morvath_jobs_completed_total", "Job completions the workflow gateway acknowledged.", D(m.jobs_completed));
  fs.Counter("morvath_jobs_failed_total", "Job failures the workflow gateway acknowledged.", D(m.jobs_failed));
  fs.Counter("morvath_job_commands_lost_total", "Job completions or failures that did not reach the workflow gateway.",
             D(m.job_commands_lost));
  fs.Gauge("morvath_jobs_in_hand", "Jobs activated and not yet answered (queued or running).", D(m.jobs_in_hand));
  fs.Histogram("morvath_job_duration_seconds", "Time from a job's activation to its acknowledged command in seconds.",
               m.job_duration);
  fs.Counter("morvath_gateway_activation_errors_total", "Job activation requests the workflow gateway failed.",
             D(m.gateway_activation_errors));

  {
    auto& f = fs.Add("morvath_tags_answered_total",
                     "Tags answered with a previous value, by where the value was found.", MetricType::Counter);
    Families::AddCounter(f, {{"source", "window"}}, D(m.tags_answered_window));
    Families::AddCounter(f, {{"source", "store"}}, D(m.tags_answered_store));
  }
  {
    auto& f = fs.Add("morvath_tags_left_out_total", "Tags left out of an answer, by reason.", MetricType::Counter);
    Families::AddCounter(f, {{"reason", "asset"}}, D(m.tags_left_out_asset));
    Families::AddCounter(f, {{"reason", "history"}}, D(m.tags_left_out_history));
    Families::AddCounter(f, {{"reason", "empty_asset"}}, D(m.tags_left_out_empty_asset));
  }
  {
    auto& f = fs.Add("morvath_history_lookups_total", "History lookups at the core service, by outcome.",
                     MetricType::Counter);
    Families::AddCounter(f, {{"outcome", "ok"}}, D(m.history_lookups_ok));
    Families::AddCounter(f, {{"outcome", "error"}}, D(m.history_lookups_error));
  }
  fs.Histogram("morvath_history_lookup_duration_seconds",
               "Duration of one history lookup at the core service in seconds.", m.history_lookup_duration);
  {
    auto& f = fs.Add("morvath_asset_reads_total", "Asset records read, by store.", MetricType::Counter);
    Families::AddCounter(f, {{"source", "redis"}}, D(m.asset_reads_redis));
    Families::AddCounter(f, {{"source", "mongodb"}}, D(m.asset_reads_mongodb));
  }
  fs.Counter("morvath_asset_read_errors_total", "Asset records that could not be read.", D(m.asset_read_errors));

  {
    auto& f = fs.Add("morvath_live_messages_total", "Live data messages, by outcome and, when dropped, by reason.",
                     MetricType::Counter);
    Families::AddCounter(f, {{"outcome", "applied"}}, D(m.live_applied));
    // The index is cast to DropReason, so the array must be laid out in enum order. Reasons that
    // have not occurred are written too, with 0, which lets a query see the series before its
    // first increase. The "applied" sample above carries no reason label.
    for (std::size_t i = 0; i < m.live_dropped.size(); ++i) {
      Families::AddCounter(f, {{"outcome", "dropped"}, {"reason", std::string(DropReasonLabel(DropReason(i)))}},
                           D(m.live_dropped[i]));
    }
  }
  fs.Counter("morvath_window_updates_total", "Values appended to tag value windows.", D(m.window_updates));
  fs.Gauge("morvath_windows", "Tag value windows held, over all projects.", static_cast<double>(m.Windows()));
  fs.Counter("morvath_window_evictions_total", "Tag value windows evicted under the windows.max ceiling.",
             static_cast<double>(m.WindowEvictions()));
  {
    auto& calls = fs.Add("morvath_window_store_round_trips_total",
                         "Round trips of the fleet's window store to Redis, by operation.", MetricType::Counter);
    auto& errors =
        fs.Add("morvath_window_store_errors_total",
               "Failed round trips of the fleet's window store to Redis, by operation.", MetricType::Counter);
    for (std::size_t i = 0; i < m.window_store_calls.size(); ++i) {
      const std::string op(WindowOpLabel(WindowOp(i)));
      Families::AddCounter(calls, {{"op", op}}, D(m.window_store_calls[i]));
      Families::AddCounter(errors, {{"op", op}}, D(m.window_store_errors[i]));
    }
  }
  {
    auto& f = fs.Add("morvath_window_invalidations_total",
                     "Fleet window invalidations, by reason and scope (one asset, or all by a new generation).",
                     MetricType::Counter);
    // One sample for each pair of reason and scope, including those still at 0: with two reasons
    // and two scopes that makes four.
    for (std::size_t r = 0; r < static_cast<std::size_t>(InvalidateReason::kCount_); ++r) {
      for (std::size_t s = 0; s < static_cast<std::size_t>(InvalidateScope::kCount_); ++s) {
        Families::AddCounter(f,
                             {{"reason", std::string(InvalidateReasonLabel(InvalidateReason(r)))},
                              {"scope", std::string(InvalidateScopeLabel(InvalidateScope(s)))}},
                             D(m.Invalidations(InvalidateReason(r), InvalidateScope(s))));
      }
    }
  }
  fs.Counter("morvath_window_store_apply_messages_total",
             "Live messages carried by the window store's apply round trips (several share one under load).",
             D(m.live_apply_messages));
  fs.Counter("morvath_live_values_far_behind_total",
             "Live values stamped more than 7 days behind the clock (a wrong time unit, most likely).",
             D(m.live_values_far_behind));
  {
    auto& f =
        fs.Add("morvath_fleet_generation_age_seconds",
               "Age of the fleet generation this instance holds; no sample while it holds none.", MetricType::Gauge);
    // The family is added either way and only the sample depends on the age. The conversion keeps
    // fractions: 1500 ms is written as 1.5.
    if (const auto age = m.FleetGenerationAge()) {
      Families::AddGauge(f, {}, std::chrono::duration<double>(*age).count());
    }
  }
  fs.Gauge("morvath_fleet_members", "Live members of the fleet at this instance's last heartbeat.",
           static_cast<double>(m.FleetMembers()));
  fs.Gauge("morvath_broker_connected", "1 while the live data broker connection is up, else 0.", D(m.broker_connected));

  return prometheus::TextSerializer().Serialize(fs.All());
}

}  // namespace morvath::metrics
