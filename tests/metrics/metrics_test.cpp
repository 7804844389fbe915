// Counters, gauges and histograms under concurrent updates, and the text exposition
// (checked line by line and by promtool).
#include "service/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace morvath::metrics {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

#if MORVATH_METRICS_COUNTING

// Eight threads update the same three objects with no lock around them. The totals are known in
// advance, so a lost update shows up as a wrong number.
TEST(MetricsTest, ConcurrentUpdatesGiveExactTotals) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50000;
  Counter counter;
  Gauge gauge;
  // With these bounds 0.5 lands in the second bucket and 2.0 lies above both, so the first bucket
  // has to stay empty.
  Histogram hist({0.25, 1});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        counter.Inc();
        counter.Inc(2);
        // The four even threads add 3 and the four odd ones subtract 1, which mixes directions: 4
        // * 50000 * 3 - 4 * 50000 = 400000.
        gauge.Add(t % 2 == 0 ? 3 : -1);
        hist.Observe(i % 2 == 0 ? 0.5 : 2.0);  // exact binary fractions: the sum is exact
      }
    });
  }
  // All writers have to be finished before the values are read, otherwise the exact comparisons
  // below would race with them.
  for (auto& th : threads) th.join();

  // One iteration adds 1 and then 2, so the total is 3 * 8 * 50000 = 1200000.
  EXPECT_EQ(counter.Value(), uint64_t{3} * kThreads * kPerThread);
  EXPECT_EQ(gauge.Value(), int64_t{kThreads / 2} * kPerThread * 3 - int64_t{kThreads / 2} * kPerThread);
  const auto s = hist.Read();
  const uint64_t n = uint64_t{kThreads} * kPerThread;
  EXPECT_EQ(s.count, n);
  // Counts are cumulative: of n = 400000 observations none is at or below 0.25, half are at or
  // below 1, and all are in the last entry.
  EXPECT_THAT(s.cumulative, ElementsAreArray({uint64_t{0}, n / 2, n}));
  // Half the observations are 0.5 and half are 2.0, which gives 2.5 * 200000 = 500000.
  EXPECT_EQ(s.sum, (0.5 + 2.0) * static_cast<double>(n) / 2);
}

// Set discards the 5 added before it, and the later Add works on the new value: 1 - 3 = -2.
TEST(MetricsTest, GaugeSetReplacesTheValue) {
  Gauge g;
  g.Add(5);
  g.Set(1);
  g.Add(-3);
  EXPECT_EQ(g.Value(), -2);
}

TEST(MetricsTest, HistogramBuckets) {
  // One histogram set-up with its observations and the snapshot expected from Read.
  // want_cumulative has one entry more than want_bounds.
  struct Case {
    std::string name;
    std::vector<double> bounds;
    std::vector<double> observations;
    std::vector<double> want_bounds;
    std::vector<uint64_t> want_cumulative;  // then +Inf
    double want_sum;
  };
  // For "above the last bound", 0.01 is counted from the first bucket on while 1.5 and 60 appear
  // just in the last entry, giving 1, 1, 3. In the unsorted case the bounds become 0.1, 0.5, 1, so
  // 0.2 is first counted at 0.5 and 0.7 at 1, giving 0, 1, 2, 2.
  const std::vector<Case> cases = {
      {"none", {0.1, 1}, {}, {0.1, 1}, {0, 0, 0}, 0},
      {"on a bound counts in that bucket", {0.1, 0.5, 1}, {0.1, 0.5, 1}, {0.1, 0.5, 1}, {1, 2, 3, 3}, 1.6},
      {"between bounds", {0.1, 0.5, 1}, {0.05, 0.3, 0.75}, {0.1, 0.5, 1}, {1, 2, 3, 3}, 1.1},
      {"above the last bound goes to +Inf", {0.1, 1}, {1.5, 60, 0.01}, {0.1, 1}, {1, 1, 3}, 61.51},
      {"zero and negative go to the first bucket", {0.1, 1}, {0, -0.5}, {0.1, 1}, {2, 2, 2}, -0.5},
      {"unsorted and duplicate bounds are cleaned", {1, 0.1, 1, 0.5}, {0.2, 0.7}, {0.1, 0.5, 1}, {0, 1, 2, 2}, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram h(c.bounds);
    for (double v : c.observations) h.Observe(v);
    const auto s = h.Read();
    EXPECT_THAT(s.upper_bounds, ElementsAreArray(c.want_bounds));
    EXPECT_THAT(s.cumulative, ElementsAreArray(c.want_cumulative));
    EXPECT_EQ(s.count, c.observations.size());
    // Sums such as 0.1 + 0.5 + 1 are not exact in binary, so this comparison tolerates a few units
    // of rounding.
    EXPECT_DOUBLE_EQ(s.sum, c.want_sum);
  }
}

// The elapsed time depends on the machine, so just the count and the sign are checked. A steady
// clock does not run backwards, hence a sum of at least 0.
TEST(MetricsTest, ObserveSinceCountsOneNonNegativeDuration) {
  Histogram h(JobDurationBuckets());
  h.ObserveSince(std::chrono::steady_clock::now());
  const auto s = h.Read();
  EXPECT_EQ(s.count, 1u);
  EXPECT_GE(s.sum, 0);
}

#else  // MORVATH_METRICS_COUNTING

// With counting compiled out, the same calls still have to compile, and every value read back has
// to stay at zero.
TEST(MetricsTest, UpdatesAreNoOpsWhenCountingIsOff) {
  Counter c;
  c.Inc(5);
  Gauge g;
  g.Add(2);
  g.Set(9);
  Histogram h({1});
  h.Observe(0.5);
  EXPECT_EQ(c.Value(), 0u);
  EXPECT_EQ(g.Value(), 0);
  EXPECT_EQ(h.Read().count, 0u);
  EXPECT_EQ(h.Read().sum, 0);
}

#endif  // MORVATH_METRICS_COUNTING

// This test stands outside the conditional, so the bucket layouts are checked whether counting is
// on or off.
TEST(MetricsTest, BucketLayouts) {
  EXPECT_THAT(JobDurationBuckets(), ElementsAreArray({.005, .01, .025, .05, .1, .25, .5, 1., 2.5, 5., 10., 30., 60.}));
  const auto lookup = LookupDurationBuckets();
  // Calling front or back on an empty vector is undefined, so the test has to stop here if there
  // are no bounds.
  ASSERT_FALSE(lookup.empty());
  EXPECT_EQ(lookup.front(), .001);
  EXPECT_EQ(lookup.back(), 60.);
  EXPECT_TRUE(std::is_sorted(lookup.begin(), lookup.end()));
}

// Render's text split into HELP/TYPE per family and sample lines ("name{labels}" -> value).
struct Exposition {
  // The three maps collapse repeated keys, so a family or sample rendered twice leaves one entry
  // holding the last text.
  std::map<std::string, std::string> help;
  std::map<std::string, std::string> type;
  std::map<std::string, std::string> samples;
  // Gets one entry for each TYPE line in the order of the text, repeats included, which lets a
  // test notice a family announced twice.
  std::vector<std::string> family_order;

  // Sorts each line by its prefix: HELP and TYPE lines fill the family maps, and other lines that
  // are not empty are taken as samples. Values stay text, so tests compare the rendered digits
  // exactly.
  explicit Exposition(const std::string& text) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("# HELP ", 0) == 0) {
        // Skips the seven characters of "# HELP ", leaving the family name, a space and the
        // description.
        auto rest = line.substr(7);
        auto sp = rest.find(' ');
        // A HELP line that has a name but no description is stored as an empty string, which the
        // family test then rejects.
        help[rest.substr(0, sp)] = sp == std::string::npos ? "" : rest.substr(sp + 1);
      } else if (line.rfind("# TYPE ", 0) == 0) {
        auto rest = line.substr(7);
        auto sp = rest.find(' ');
        type[rest.substr(0, sp)] = rest.substr(sp + 1);
        family_order.push_back(rest.substr(0, sp));
      } else if (!line.empty()) {
        // The split is at the last space because a label value may contain spaces itself:
        // name{version="a b"} 1 gives the key name{version="a b"} and the value "1".
        auto sp = line.rfind(' ');
        samples[line.substr(0, sp)] = line.substr(sp + 1);
      }
    }
  }
};

// What the rendered text has to contain for one family: its name, the type from its TYPE line and
// the sample keys to look up in Exposition::samples.
struct Family {
  std::string name;
  std::string type;
  std::vector<std::string> series;  // every sample name with labels, as rendered
};

// One series per window store operation.
std::vector<std::string> WindowOpSeries(const std::string& name) {
  // The raw string pieces add the braces and quotes around the operation, so "fill" becomes
  // name{op="fill"}. The list has to match the operations that Render prints, as each one is
  // looked up.
  std::vector<std::string> series;
  for (const char* op : {"read_or_claim", "fill", "release", "apply", "invalidate", "move_generation"}) {
    series.push_back(name + R"({op=")" + op + R"("})");
  }
  return series;
}

// The full list of families that Render may print. Adding or removing a family there means
// changing this list too, because the test compares the two sets of names. Histograms name just
// their first, last and +Inf buckets plus sum and count, so a missing middle bucket is not noticed
// through this list.
const std::vector<Family>& Families() {
  // Built on the first call and kept for the rest of the process, so the returned reference stays
  // valid. The version in the build info label has to equal the one the family test passes to
  // Render.
  static const std::vector<Family> families = {
      {"morvath_build_info", "gauge", {R"(morvath_build_info{version="3.0.6-test"})"}},
      {"process_cpu_seconds_total", "counter", {"process_cpu_seconds_total"}},
      {"process_resident_memory_bytes", "gauge", {"process_resident_memory_bytes"}},
      {"process_open_fds", "gauge", {"process_open_fds"}},
      {"process_start_time_seconds", "gauge", {"process_start_time_seconds"}},
      {"morvath_jobs_activated_total", "counter", {"morvath_jobs_activated_total"}},
      {"morvath_jobs_completed_total", "counter", {"morvath_jobs_completed_total"}},
      {"morvath_jobs_failed_total", "counter", {"morvath_jobs_failed_total"}},
      {"morvath_job_commands_lost_total", "counter", {"morvath_job_commands_lost_total"}},
      {"morvath_jobs_in_hand", "gauge", {"morvath_jobs_in_hand"}},
      {"morvath_job_duration_seconds",
       "histogram",
       {R"(morvath_job_duration_seconds_bucket{le="0.005"})", R"(morvath_job_duration_seconds_bucket{le="60"})",
        R"(morvath_job_duration_seconds_bucket{le="+Inf"})", "morvath_job_duration_seconds_sum",
        "morvath_job_duration_seconds_count"}},
      {"morvath_tags_answered_total",
       "counter",
       {R"(morvath_tags_answered_total{source="window"})", R"(morvath_tags_answered_total{source="store"})"}},
      {"morvath_tags_left_out_total",
       "counter",
       {R"(morvath_tags_left_out_total{reason="asset"})", R"(morvath_tags_left_out_total{reason="history"})",
        R"(morvath_tags_left_out_total{reason="empty_asset"})"}},
      {"morvath_history_lookups_total",
       "counter",
       {R"(morvath_history_lookups_total{outcome="ok"})", R"(morvath_history_lookups_total{outcome="error"})"}},
      {"morvath_history_lookup_duration_seconds",
       "histogram",
       {R"(morvath_history_lookup_duration_seconds_bucket{le="0.001"})",
        R"(morvath_history_lookup_duration_seconds_bucket{le="60"})",
        R"(morvath_history_lookup_duration_seconds_bucket{le="+Inf"})", "morvath_history_lookup_duration_seconds_sum",
        "morvath_history_lookup_duration_seconds_count"}},
      {"morvath_asset_reads_total",
       "counter",
       {R"(morvath_asset_reads_total{source="redis"})", R"(morvath_asset_reads_total{source="mongodb"})"}},
      {"morvath_asset_read_errors_total", "counter", {"morvath_asset_read_errors_total"}},
      {"morvath_live_messages_total",
       "counter",
       {R"(morvath_live_messages_total{outcome="applied"})",
        R"(morvath_live_messages_total{outcome="dropped",reason="decode"})",
        R"(morvath_live_messages_total{outcome="dropped",reason="topic"})",
        R"(morvath_live_messages_total{outcome="dropped",reason="asset"})",
        R"(morvath_live_messages_total{outcome="dropped",reason="no_model"})",
        R"(morvath_live_messages_total{outcome="dropped",reason="overload"})",
        R"(morvath_live_messages_total{outcome="dropped",reason="asset_wait"})"}},
      {"morvath_window_updates_total", "counter", {"morvath_window_updates_total"}},
      {"morvath_windows", "gauge", {"morvath_windows"}},
      {"morvath_window_evictions_total", "counter", {"morvath_window_evictions_total"}},
      {"morvath_gateway_activation_errors_total", "counter", {"morvath_gateway_activation_errors_total"}},
      {"morvath_broker_connected", "gauge", {"morvath_broker_connected"}},
      {"morvath_window_store_round_trips_total", "counter", WindowOpSeries("morvath_window_store_round_trips_total")},
      {"morvath_window_store_errors_total", "counter", WindowOpSeries("morvath_window_store_errors_total")},
      {"morvath_window_invalidations_total",
       "counter",
       {R"(morvath_window_invalidations_total{reason="apply_failed",scope="asset"})",
        R"(morvath_window_invalidations_total{reason="apply_failed",scope="all"})",
        R"(morvath_window_invalidations_total{reason="live_down",scope="asset"})",
        R"(morvath_window_invalidations_total{reason="live_down",scope="all"})"}},
      {"morvath_window_store_apply_messages_total", "counter", {"morvath_window_store_apply_messages_total"}},
      {"morvath_live_values_far_behind_total", "counter", {"morvath_live_values_far_behind_total"}},
      {"morvath_fleet_generation_age_seconds", "gauge", {"morvath_fleet_generation_age_seconds"}},
      {"morvath_fleet_members", "gauge", {"morvath_fleet_members"}},
  };
  return families;
}

// Renders a Metrics object that nothing has touched. Each listed label set has to be there already
// with the value 0, so that a series does not first appear with its first event.
TEST(RenderTest, EveryFamilyHasHelpTypeAndEveryLabelSetFromTheStart) {
  Metrics m;
  const Exposition e(Render(m, "3.0.6-test"));
  std::set<std::string> want_names;
  for (const auto& f : Families()) {
    SCOPED_TRACE(f.name);
    want_names.insert(f.name);
    // at() throws on a missing key, so presence is asserted before the lookup.
    ASSERT_TRUE(e.help.contains(f.name));
    EXPECT_FALSE(e.help.at(f.name).empty());
    ASSERT_TRUE(e.type.contains(f.name));
    EXPECT_EQ(e.type.at(f.name), f.type);
    for (const auto& series : f.series) {
      ASSERT_TRUE(e.samples.contains(series)) << series;
      // Process families carry live readings and the build info is constantly 1, so both are left
      // out of the zero check. Gauges fed by a source are included: with no source set they render
      // as 0, the fleet generation age among them.
      if (f.name.rfind("morvath_", 0) == 0 && f.name != "morvath_build_info") {
        EXPECT_EQ(e.samples.at(series), "0") << series;
      }
    }
  }
  EXPECT_EQ(e.samples.at(R"(morvath_build_info{version="3.0.6-test"})"), "1");
  // Nothing but the listed families.
  EXPECT_EQ(std::set<std::string>(e.family_order.begin(), e.family_order.end()), want_names);
  // The set comparison above hides repeats, so the sizes are compared as well: a family with two
  // TYPE lines would make family_order longer than want_names.
  EXPECT_EQ(e.family_order.size(), want_names.size());
}

#if MORVATH_METRICS_COUNTING
// Gives the metrics mostly different numbers, so that a value printed under the wrong name or
// label is noticed, then compares the rendered text with a table.
TEST(RenderTest, ValuesFollowTheMetrics) {
  Metrics m;
  m.jobs_activated.Inc(4);
  m.jobs_completed.Inc(3);
  m.jobs_failed.Inc(1);
  m.job_commands_lost.Inc(2);
  m.jobs_in_hand.Add(5);
  m.job_duration.Observe(0.005);  // on the first bound
  m.job_duration.Observe(120);    // above the last
  m.gateway_activation_errors.Inc(6);
  m.tags_answered_window.Inc(7);
  m.tags_answered_store.Inc(8);
  m.tags_left_out_asset.Inc(9);
  m.tags_left_out_history.Inc(10);
  m.tags_left_out_empty_asset.Inc(11);
  m.history_lookups_ok.Inc(12);
  m.history_lookups_error.Inc(13);
  // Lies between the bounds 0.001 and 0.0025, so the table expects 0 in the first of these buckets
  // and 1 in the second.
  m.history_lookup_duration.Observe(0.002);
  m.asset_reads_redis.Inc(14);
  m.asset_reads_mongodb.Inc(15);
  m.asset_read_errors.Inc(16);
  m.live_applied.Inc(17);
  m.Dropped(DropReason::kDecode).Inc(18);
  m.Dropped(DropReason::kTopic).Inc(19);
  m.Dropped(DropReason::kAsset).Inc(20);
  m.Dropped(DropReason::kNoModel).Inc(21);
  m.Dropped(DropReason::kOverload).Inc(22);
  m.Dropped(DropReason::kAssetWait).Inc(25);
  m.window_updates.Inc(23);
  m.broker_connected.Set(1);
  // The window count and the evictions come from callbacks and not from counters held in Metrics,
  // so the test supplies fixed functions for them.
  m.SetWindowsSource([] { return int64_t{24}; });
  m.SetWindowEvictionsSource([] { return uint64_t{25}; });
  m.WindowCalls(WindowOp::kReadOrClaim).Inc(26);
  m.WindowCalls(WindowOp::kMoveGeneration).Inc(27);
  m.WindowErrors(WindowOp::kApply).Inc(28);
  m.Invalidations(InvalidateReason::kApplyFailed, InvalidateScope::kAsset).Inc(29);
  m.Invalidations(InvalidateReason::kLiveDown, InvalidateScope::kAll).Inc(30);
  m.live_values_far_behind.Inc(31);
  m.live_apply_messages.Inc(32);
  // The source reports milliseconds while the metric is in seconds, so 1500 has to be printed as
  // 1.5.
  m.SetFleetSources([] { return std::optional<std::chrono::milliseconds>(1500); }, [] { return int64_t{3}; });

  const Exposition e(Render(m, "v"));
  // The job durations were 0.005 and 120: the buckets up to 60 hold 1, +Inf holds 2 and the sum is
  // 120.005. The entries with "0" are neighbours of updated label sets and show that an update did
  // not spill over. Series missing from this table are not checked.
  const std::map<std::string, std::string> want = {
      {"morvath_jobs_activated_total", "4"},
      {"morvath_jobs_completed_total", "3"},
      {"morvath_jobs_failed_total", "1"},
      {"morvath_job_commands_lost_total", "2"},
      {"morvath_jobs_in_hand", "5"},
      {R"(morvath_job_duration_seconds_bucket{le="0.005"})", "1"},
      {R"(morvath_job_duration_seconds_bucket{le="60"})", "1"},
      {R"(morvath_job_duration_seconds_bucket{le="+Inf"})", "2"},
      {"morvath_job_duration_seconds_count", "2"},
      {"morvath_job_duration_seconds_sum", "120.005"},
      {"morvath_gateway_activation_errors_total", "6"},
      {R"(morvath_tags_answered_total{source="window"})", "7"},
      {R"(morvath_tags_answered_total{source="store"})", "8"},
      {R"(morvath_tags_left_out_total{reason="asset"})", "9"},
      {R"(morvath_tags_left_out_total{reason="history"})", "10"},
      {R"(morvath_tags_left_out_total{reason="empty_asset"})", "11"},
      {R"(morvath_history_lookups_total{outcome="ok"})", "12"},
      {R"(morvath_history_lookups_total{outcome="error"})", "13"},
      {R"(morvath_history_lookup_duration_seconds_bucket{le="0.001"})", "0"},
      {R"(morvath_history_lookup_duration_seconds_bucket{le="0.0025"})", "1"},
      {"morvath_history_lookup_duration_seconds_count", "1"},
      {R"(morvath_asset_reads_total{source="redis"})", "14"},
      {R"(morvath_asset_reads_total{source="mongodb"})", "15"},
      {"morvath_asset_read_errors_total", "16"},
      {R"(morvath_live_messages_total{outcome="applied"})", "17"},
      {R"(morvath_live_messages_total{outcome="dropped",reason="decode"})", "18"},
      {R"(morvath_live_messages_total{outcome="dropped",reason="topic"})", "19"},
      {R"(morvath_live_messages_total{outcome="dropped",reason="asset"})", "20"},
      {R"(morvath_live_messages_total{outcome="dropped",reason="no_model"})", "21"},
      {R"(morvath_live_messages_total{outcome="dropped",reason="overload"})", "22"},
      {R"(morvath_live_messages_total{outcome="dropped",reason="asset_wait"})", "25"},
      {"morvath_window_updates_total", "23"},
      {"morvath_broker_connected", "1"},
      {"morvath_windows", "24"},
      {"morvath_window_evictions_total", "25"},
      {R"(morvath_window_store_round_trips_total{op="read_or_claim"})", "26"},
      {R"(morvath_window_store_round_trips_total{op="move_generation"})", "27"},
      {R"(morvath_window_store_round_trips_total{op="fill"})", "0"},
      {R"(morvath_window_store_errors_total{op="apply"})", "28"},
      {R"(morvath_window_invalidations_total{reason="apply_failed",scope="asset"})", "29"},
      {R"(morvath_window_invalidations_total{reason="live_down",scope="all"})", "30"},
      {R"(morvath_window_invalidations_total{reason="live_down",scope="asset"})", "0"},
      {"morvath_window_store_apply_messages_total", "32"},
      {"morvath_live_values_far_behind_total", "31"},
      {"morvath_fleet_generation_age_seconds", "1.5"},
      {"morvath_fleet_members", "3"},
  };
  for (const auto& [series, value] : want) {
    ASSERT_TRUE(e.samples.contains(series)) << series;
    EXPECT_EQ(e.samples.at(series), value) << series;
  }
}
#endif  // MORVATH_METRICS_COUNTING

TEST(RenderTest, ProcessFamiliesDescribeThisProcess) {
  Metrics m;
  const Exposition e(Render(m, "v"));
  // The start time is exposed as seconds since the Unix epoch, so it is compared with the system
  // clock and not with a steady one.
  const double now_unix = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = std::stod(e.samples.at("process_start_time_seconds"));
  EXPECT_GT(start, now_unix - 3600);  // this test process started within the hour
  // The extra second tolerates a small difference between the reported start and this clock
  // reading.
  EXPECT_LE(start, now_unix + 1);
  EXPECT_GE(std::stod(e.samples.at("process_cpu_seconds_total")), 0);
  // The bound of 1 MiB also catches a wrong unit: a count of pages or kibibytes for a small
  // process would fall below it.
  EXPECT_GT(std::stod(e.samples.at("process_resident_memory_bytes")), 1024 * 1024);

  // Opening descriptors shows in the count.
  const double before = std::stod(e.samples.at("process_open_fds"));
  // A pipe opens exactly two descriptors. Both have to stay open until the second Render has
  // counted them, which is why they are closed after it. Whatever Render opens for itself is in
  // both counts and cancels out.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const double after = std::stod(Exposition(Render(m, "v")).samples.at("process_open_fds"));
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(after, before + 2);
}

// Runs `promtool check metrics` on `text`; returns its exit status and its output.
std::pair<int, std::string> Promtool(const std::string& text) {
  // The process id keeps test processes running at the same time out of each other's files. Calls
  // within one process reuse the directory, which is removed at the end of each call.
  const auto dir = std::filesystem::temp_directory_path() / ("morvath-promtool-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "metrics.txt";
  const auto out = dir / "out.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(in) << text;
  // Standard error is redirected after standard output, so both end up in the same file and in the
  // returned text.
  const std::string cmd = "promtool check metrics < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream o(out);
  std::string output((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  // std::system returns a wait status, not an exit code. A shell that did not exit normally, for
  // instance because a signal ended it, is reported as -1.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, output};
}

// Covers the cases where the format is easy to get wrong: a histogram value above the last bound
// (75 with a last bound of 60), a labelled counter, and a version whose quotes and backslash have
// to be escaped.
TEST(RenderTest, PromtoolAcceptsTheExposition) {
  Metrics m;
  m.jobs_activated.Inc(2);
  m.job_duration.Observe(0.3);
  m.history_lookup_duration.Observe(75);
  m.Dropped(DropReason::kNoModel).Inc();
  m.SetWindowsSource([] { return int64_t{3}; });
  const auto [rc, output] = Promtool(Render(m, R"(3.0.6 "quoted" \ build)"));
  EXPECT_EQ(rc, 0) << output;
  // Silence is required besides status 0, so a remark about naming or help texts fails the test
  // too.
  EXPECT_EQ(output, "");
}

// A source that returns no age differs from having no source: the family keeps its TYPE line but
// gets no sample, where an unset source gives 0. The member count is still printed.
TEST(RenderTest, NoGenerationLeavesTheAgeWithoutASample) {
  Metrics m;
  m.SetFleetSources([] { return std::optional<std::chrono::milliseconds>(); }, [] { return int64_t{2}; });
  const std::string text = Render(m, "v");
  const Exposition e(text);
  EXPECT_TRUE(e.type.contains("morvath_fleet_generation_age_seconds"));
  EXPECT_FALSE(e.samples.contains("morvath_fleet_generation_age_seconds"));
  EXPECT_EQ(e.samples.at("morvath_fleet_members"), "2");
  // A family with metadata and no sample still has to be accepted by promtool.
  const auto [rc, output] = Promtool(text);
  EXPECT_EQ(rc, 0) << output;
}

TEST(RenderTest, PromtoolRejectsABrokenExposition) {
  // The check above would pass vacuously if promtool accepted anything.
  const auto [rc, output] = Promtool("# TYPE x counter\nx{le=} 1\n");
  // The label value has no quotes, which the format does not allow. A shell that cannot find
  // promtool also returns a nonzero status, so the output is checked for an error message as well.
  EXPECT_NE(rc, 0);
  EXPECT_THAT(output, HasSubstr("error"));
}

}  // namespace
}  // namespace morvath::metrics
