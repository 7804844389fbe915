// The service's lifecycle: start-up (Init) and the signal loop (Run).
//
// Start-up order: load the configuration into config::C (a failure ends the process with
// status 1), print it when PrintConfig is set, log the start line through the logger in
// its initial state, set the logger up from C.Log, build the components through the
// assembler, open the live-data subscription, print "JobHandler:" on standard output, open
// the job worker. Run then waits for signals: hang-up is logged and ignored; interrupt,
// terminate and quit release the components and then the logger (in that order), log
// "服务退出", pause one second and end the process with status 0.
//
// The components are built by an assembler handed in with SetAssembler, so that the
// lifecycle does not depend on which components exist. The service's full assembly is
// passed by main; NoComponents() builds nothing (the service then only runs its
// lifecycle) and is what main passes until the full assembly is plugged in.
//
// Call Run (or Init) once, on the main task, before any other thread is started.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/util/context.h"
#include "service/util/release.h"
#include "service/util/result.h"

namespace morvath::app {

// What the assembler built: the two calls that put the service to work and the release
// of everything it built (called before the logger's release on a stop).
struct Assembly {
  std::function<Status()> receive_data;  // opens the live-data subscription; its result is ignored
  std::function<void()> job_handler;     // opens the job worker and returns
  ReleaseFunc release;
};
// Builds the components; on an error it has already released whatever it built.
using Assembler = std::function<Result<Assembly>()>;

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

// The start-up sequence. Returns the release function of everything it set up, or the
// error of the logger set-up or the assembly (nothing is released then: the assembler has
// released its own partial work, and the logger keeps its settings).
Result<ReleaseFunc> Init(const Context& ctx, const std::vector<Option>& opts);

// Blocks hang-up, interrupt, terminate and quit for the whole process (they no longer end
// it by themselves), runs Init and waits for them. Returns only Init's error; on a stop
// signal it ends the process itself with status 0. Every line is logged through
// logger::WithContext(ctx).
Status Run(const Context& ctx, const std::vector<Option>& opts);

}  // namespace morvath::app
