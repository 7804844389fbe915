// The service's lifecycle: start-up (Init), the signal loop and the stop sequence (Run).
//
// Start-up order: load the configuration into config::C (a failure ends the process with
// status 1), print it when PrintConfig is set, log the start line through the logger in
// its initial state, set the logger up from C.Log, start the admin listener (http.*), build
// the components through the assembler, open the live-data subscription, print
// "JobHandler:" on standard output, open the job worker, hand the readiness checks to the
// admin listener.
//
// Run does the start-up on a task of its own while it waits for signals. A stop signal
// during start-up cancels it: start-up ends within one second, what was built is released,
// "start-up abandoned on a stop signal" is logged and the process ends with status 0 (a
// step that does not let go within that second, such as a MongoDB server selection, is
// left behind unreleased, and the line says so). Once running, a hang-up is
// logged and ignored; interrupt, terminate and quit stop the service:
//   1. readiness answers 503 and the worker stops activating (the activation in flight is
//      cancelled); jobs in hand get up to http.shutdowntimeout seconds (0: 20) to finish;
//   2. jobs still in hand then are abandoned (one warning counts them): they are left to
//      the engine's job time-out, and the clients they use are not released;
//   3. the components are released in order (message queue, Zeebe, Redis, MongoDB), each
//      within its share of time (a release that overruns it is abandoned);
//   4. "服务退出" is logged, the admin listener and then the logger are released (so the
//      line reaches a log file), and the process ends with status 0.
// From the signal to the end of the process: at most the grace plus 2 seconds.
//
// The components are built by an assembler handed in with SetAssembler, so that the
// lifecycle does not depend on which components exist. NoComponents() builds nothing.
//
// Under a service manager (NOTIFY_SOCKET set, sd_notify(3)) the state is reported on the
// way: STATUS= lines while starting, READY=1 once the job worker is open, STOPPING=1 at a
// stop signal. Without NOTIFY_SOCKET nothing is sent and nothing else changes.
//
// Call Run once, on the main task, before any other thread is started: it blocks the
// watched signals (so they stay blocked in every later thread), loads the configuration
// (config::MustLoad) while no other thread exists, so config::C is complete before any
// other task can read it, then starts the signal task and runs Init on a start-up task of
// its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/admin/admin.h"
#include "service/metrics/metrics.h"
#include "service/util/context.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::app {

// One component's release in the stop sequence.
struct ReleaseStep {
  std::string name;  // for log lines ("mq", "zeebe", "redis", "mongodb")
  ReleaseFunc release;
  // True when jobs use the component: its release is skipped when jobs were abandoned, so
  // that it is never taken down under a job that is still running.
  bool used_by_jobs = false;
};

// What the assembler built: the calls that put the service to work, the drain of the jobs
// in hand, the readiness checks and the releases of everything it built.
struct Assembly {
  std::function<Status()> receive_data;  // opens the live-data subscription; its result is ignored
  std::function<void()> job_handler;     // opens the job worker and returns
  // Stops activating jobs and waits until no job is in hand or `deadline` passes; returns
  // the number of jobs still in hand then (abandoned). Unset: there are no jobs.
  std::function<int(std::chrono::steady_clock::time_point deadline)> drain;
  // Runs beside `drain`, bounded by the same deadline: stops the live deliveries and applies
  // what was received (fleet mode). Unset: nothing to do.
  std::function<void(std::chrono::steady_clock::time_point deadline)> drain_live;
  std::vector<admin::Check> checks;  // readiness, handed to the admin listener once running
  std::vector<ReleaseStep> release;  // in release order
};

// What an assembler is given: `ctx` is cancelled by a stop signal during start-up (an
// assembler checks it between components and then releases what it built); `metrics` is
// the process's set that the admin listener serves.
struct AssemblyInput {
  Context ctx;
  std::shared_ptr<metrics::Metrics> metrics;
};

// Builds the components; on an error it has already released whatever it built.
using Assembler = std::function<Result<Assembly>(const AssemblyInput&)>;

// An assembler that builds no components: no subscription, no job worker, nothing to release.
Assembler NoComponents();

// The start-up options; a fresh record is made for each start-up.
struct options {
  std::string ConfigFile;
  std::string Version;
  Assembler assembler;  // none set: Init fails with "no component assembler given"
};

// Sets one start-up option; options are applied in the order given.
using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);
Option SetAssembler(Assembler assembler);

// What Init set up: the assembly and the releases of the admin listener and the logger.
struct Running {
  Assembly assembly;
  std::shared_ptr<admin::Server> admin;
  ReleaseFunc release_admin;
  ReleaseFunc release_logger;
  std::chrono::seconds grace{20};  // http.shutdowntimeout, 0 read as 20
};

// The start-up sequence. Returns what it set up, or the error of the logger set-up, the
// admin listener or the assembly; the caller ends the process then. A failed step has
// released what it built itself; after a failed assembly the admin listener is released
// too. The logger, once set up, stays so (the caller logs the error through it). `ctx`
// cancelled: the assembly stops between components and Init returns its error.
Result<Running> Init(const Context& ctx, const std::vector<Option>& opts);

// Blocks hang-up, interrupt, terminate and quit for the whole process (they no longer end
// it by themselves), runs Init and waits for them. Returns only Init's error (the caller
// ends the process with status 1); on a stop signal it ends the process itself with status
// 0. Every line is logged through logger::WithContext(ctx).
Status Run(const Context& ctx, const std::vector<Option>& opts);

}  // namespace morvath::app
