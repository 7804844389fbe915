// The job execution frame: one activated job in, one business handler call, the job
// completed or failed out.
//
// The task settings come from the job's custom header "config", the process variables
// from the job's variables (numbers as doubles) and the project id from the variable
// "#project". The variables are parsed once: the settings pass through
// ConvertVariableParsed on that map before the handler sees them, and the completion
// writes it once.
// A non-empty handler result is stored among the variables under the job's element id
// and the job is completed with the whole variables map. Any failure fails the job once,
// with the error text exactly as it stands and the retries lowered by one.
//
// Thread-safe: nothing is shared between calls; the handler and the API client must allow
// concurrent calls (the worker runs several jobs at once).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/init/zeebe/job.h"
#include "service/util/context.h"
#include "service/util/json/json.h"
#include "service/util/result.h"

namespace morvath::api {
class Client;
}

namespace morvath::flow {

// The business handler: (project id, converted settings) -> the task's output. The result
// is a map (object) or null for "absent"; null, an empty map or anything that is not a
// map leaves the variables unchanged.
using Handler = std::function<Result<Value>(const std::string& project, const Value& settings)>;

// Runs `handler` for `job` and completes or fails the job through `client` under `ctx`.
// Never fails: an error that even failing the job cannot report is logged.
// `api_client` may be null when no placeholder needs platform data.
void Flow(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
          const std::shared_ptr<api::Client>& api_client, const Handler& handler);

// The steps of Flow up to and including the completion; the error names the failed step.
// The platform requests of the placeholders run on `api_client->With(ctx)`, so the job's
// context bounds them.
Status flowHandler(const Context& ctx, zeebe::JobClient& client, const zeebe::ActivatedJob& job,
                   api::Client* api_client, const Handler& handler);

}  // namespace morvath::flow
