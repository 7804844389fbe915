// The gateway's answer to an activation as the worker reads it: the input is one
// serialized ActivateJobsResponse. Every job in it is converted as the connection converts
// it (zeebe::FromProto) and handed to the job frame, as the worker hands it to a handler;
// the handler answers with the settings it was given, the API with a fixed table
// (FakeApi), the engine's commands are recorded.
//
// Checked: the conversion keeps every field; each job is completed or failed exactly once,
// with its own key, a failure with the job's retries lowered by one.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway.pb.h"
#include "service/flow/flow.h"
#include "service/init/zeebe/connection.h"
#include "tests/fuzz/support/fakes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvath::fuzz::QuietLogger();
  // Texts that are not UTF-8 make the parser log an error line per input.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morvath;
  using namespace morvath::fuzz;
  static auto* api = [] {
    auto* a = new std::shared_ptr<FakeApi>(std::make_shared<FakeApi>());
    (*a)->answers["Node/d1"] = Value{{"id", "d1"}, {"name", "Pump"}};
    (*a)->answers["SystemVariableQuery"] = Value::array({Value{{"uid", "v1"}, {"type", "string"}, {"value", "x"}}});
    return a;
  }();

  gateway_protocol::ActivateJobsResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;

  for (const auto& proto : response.jobs()) {
    zeebe::ActivatedJob job = zeebe::FromProto(proto);
    MORVATH_FUZZ_CHECK(
        job.Key == proto.key() && job.Type == proto.type() && job.ProcessInstanceKey == proto.processinstancekey() &&
            job.BpmnProcessId == proto.bpmnprocessid() &&
            job.ProcessDefinitionVersion == proto.processdefinitionversion() &&
            job.ProcessDefinitionKey == proto.processdefinitionkey() && job.ElementId == proto.elementid() &&
            job.ElementInstanceKey == proto.elementinstancekey() && job.CustomHeaders == proto.customheaders() &&
            job.Worker == proto.worker() && job.Retries == proto.retries() && job.Deadline == proto.deadline() &&
            job.Variables == proto.variables(),
        "job {} changed in conversion", proto.key());

    RecordingJobClient client;
    flow::Flow(Context::Background(), client, job, *api,
               [](const std::string&, const Value& settings) -> Result<Value> { return settings; });
    MORVATH_FUZZ_CHECK(client.completed.size() + client.failed.size() == 1, "{} completions and {} failures",
                       client.completed.size(), client.failed.size());
    if (!client.failed.empty()) {
      const auto& f = client.failed.front();
      MORVATH_FUZZ_CHECK(f.key == job.Key && int64_t{f.retries} == int64_t{job.Retries} - 1,
                         "job {} with retries {} failed with retries {}", job.Key, job.Retries, f.retries);
    } else {
      MORVATH_FUZZ_CHECK(client.completed.front().key == job.Key, "completed job {}", client.completed.front().key);
    }
  }
  return 0;
}
