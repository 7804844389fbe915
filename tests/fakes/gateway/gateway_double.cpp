/*
 * Serves a workflow engine's job gateway over gRPC for tests: queued jobs go out to activation
 * calls of the same type, and the activations, completions and failures that come back are
 * recorded. The gRPC handlers, the test's methods and the HTTP control server share one state in
 * Impl under one mutex, and changes to the queue or the records wake waiters through a condition
 * variable. Start brings up the gRPC side and StartControl adds the HTTP side, which posts jobs
 * and lists the records as JSON. The two run independently, and the destructor stops both.
 */
#include "tests/fakes/gateway/gateway_double.h"

#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <thread>

#include "gateway.grpc.pb.h"

namespace morvath::fakes::gateway {
namespace gw = ::gateway_protocol;
namespace {

std::string Authorization(const grpc::ServerContext* ctx) {
  auto it = ctx->client_metadata().find("authorization");
  return it == ctx->client_metadata().end() ? std::string() : std::string(it->second.data(), it->second.size());
}

void ToProto(const zeebe::ActivatedJob& j, gw::ActivatedJob* out) {
  out->set_key(j.Key);
  out->set_type(j.Type);
  out->set_processinstancekey(j.ProcessInstanceKey);
  out->set_bpmnprocessid(j.BpmnProcessId);
  out->set_processdefinitionversion(j.ProcessDefinitionVersion);
  out->set_processdefinitionkey(j.ProcessDefinitionKey);
  out->set_elementid(j.ElementId);
  out->set_elementinstancekey(j.ElementInstanceKey);
  out->set_customheaders(j.CustomHeaders);
  out->set_worker(j.Worker);
  out->set_retries(j.Retries);
  out->set_deadline(j.Deadline);
  out->set_variables(j.Variables);
}

}  // namespace

// Both the gRPC service object and the shared state. Stop only drops the server, so jobs, records
// and injected errors outlive it and can still be read, or met again after another Start.
struct GatewayDouble::Impl final : gw::Gateway::Service {
  // mu guards the following.
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a job added, a call recorded or stopping
  // In order of arrival. A job leaves the queue when it is handed out and is not put back,
  // whatever its deadline or a later FailJob says.
  std::deque<zeebe::ActivatedJob> jobs;
  int64_t next_key = 2251799813685249;  // keys look like the engine's
  // Grows only at the end; ActivateJobs relies on this to find its record again by index.
  std::vector<ActivationRecord> activations;
  std::vector<CompletionRecord> completions;
  std::vector<FailureRecord> failures;
  struct Injected {
    int code;
    std::string message;
    int count;
  };
  // At most one entry for each kind of call.
  std::map<Call, Injected> injected;
  bool stopping = false;

  // Non-null while started. Start and Stop use it without mu, so they must not run at the same
  // time as each other.
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<httplib::Server> control;
  std::thread control_thread;

  // The injected error for `call`, consuming one use; OK when none.
  grpc::Status TakeInjected(Call call) {
    // The caller must hold mu. With a count of 2, the first use leaves 1 and the second erases the
    // entry, so the third call gets OK.
    auto it = injected.find(call);
    if (it == injected.end() || it->second.count <= 0) return grpc::Status::OK;
    grpc::Status s(static_cast<grpc::StatusCode>(it->second.code), it->second.message);
    if (--it->second.count == 0) injected.erase(it);
    return s;
  }

  // A long poll: records the call, waits until a job of the type is queued or the request timeout
  // is over, then sends what there is in at most one message. The record is added before the wait,
  // so a test can see a worker that is still polling.
  grpc::Status ActivateJobs(grpc::ServerContext* ctx, const gw::ActivateJobsRequest* req,
                            grpc::ServerWriter<gw::ActivateJobsResponse>* writer) override {
    std::unique_lock lock(mu);
    ActivationRecord rec;
    rec.type = req->type();
    rec.worker = req->worker();
    rec.timeout = req->timeout();
    rec.max_jobs = req->maxjobstoactivate();
    rec.fetch_variables.assign(req->fetchvariable().begin(), req->fetchvariable().end());
    rec.request_timeout = req->requesttimeout();
    rec.authorization = Authorization(ctx);
    activations.push_back(rec);
    // An index and not a reference, because waiting releases mu and another call may then append
    // to the vector and move its elements.
    std::size_t index = activations.size() - 1;
    changed.notify_all();
    auto end = [&](grpc::Status s) {  // requires mu
      activations[index].ended = true;
      changed.notify_all();
      return s;
    };
    // Comes after the record is added, so an activation that gets an injected error still appears
    // in Activations.
    if (auto s = TakeInjected(Call::kActivate); !s.ok()) return end(s);

    auto has_job = [&] {
      for (const auto& j : jobs) {
        if (j.Type == req->type()) return true;
      }
      return false;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(req->requesttimeout());
    // Nothing signals `changed` when a client cancels, so the wait is cut into 20 ms slices to
    // notice it. With a request timeout of 0 the loop does not wait, and the call takes only what
    // is already queued.
    while (!has_job() && !stopping && !ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Checked before jobs are taken, so a call already seen as cancelled leaves the queue
    // untouched.
    if (ctx->IsCancelled()) return end(grpc::Status::CANCELLED);

    gw::ActivateJobsResponse resp;
    // Wall-clock time in milliseconds since the epoch, unlike the steady clock of the wait: at
    // 1,000,000 with a timeout of 30,000 the deadline is 1,030,000. It is only reported to the
    // worker; nothing here acts when it passes.
    auto deadline_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        req->timeout();
    // Takes matching jobs oldest first and keeps the others in order. With A1, B1, A2, A3 queued
    // and a call for type A with a maximum of 2, A1 and A2 go out and B1 and A3 stay. mu has been
    // held since the last check of the queue, so no other call can take them in between.
    for (auto it = jobs.begin(); it != jobs.end() && resp.jobs_size() < req->maxjobstoactivate();) {
      if (it->Type != req->type()) {
        ++it;
        continue;
      }
      it->Worker = req->worker();
      it->Deadline = deadline_ms;
      ToProto(*it, resp.add_jobs());
      it = jobs.erase(it);
    }
    activations[index].jobs_returned = resp.jobs_size();
    changed.notify_all();
    // Write can block on a slow client, and holding mu meanwhile would stall the other calls and
    // the test's accessors. The lock is taken again because `end` changes the record.
    lock.unlock();
    // Without jobs no message is sent, and the client sees a stream that ends with OK.
    if (resp.jobs_size() > 0) writer->Write(resp);
    lock.lock();
    return end(grpc::Status::OK);
  }

  grpc::Status CompleteJob(grpc::ServerContext* ctx, const gw::CompleteJobRequest* req,
                           gw::CompleteJobResponse*) override {
    std::lock_guard lock(mu);
    // Unlike an activation, a completion that gets an injected error is not recorded, so
    // Completions holds accepted ones only. The job key is not checked against the jobs handed
    // out.
    if (auto s = TakeInjected(Call::kComplete); !s.ok()) return s;
    completions.push_back({req->jobkey(), req->variables(), Authorization(ctx)});
    changed.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status FailJob(grpc::ServerContext*, const gw::FailJobRequest* req, gw::FailJobResponse*) override {
    std::lock_guard lock(mu);
    if (auto s = TakeInjected(Call::kFail); !s.ok()) return s;
    failures.push_back({req->jobkey(), req->retries(), req->errormessage()});
    changed.notify_all();
    return grpc::Status::OK;
  }

  // Describes a cluster of one broker leading one partition. The broker's address is fixed and
  // does not follow the port chosen in Start.
  grpc::Status Topology(grpc::ServerContext*, const gw::TopologyRequest*, gw::TopologyResponse* resp) override {
    std::lock_guard lock(mu);
    if (auto s = TakeInjected(Call::kTopology); !s.ok()) return s;
    resp->set_clustersize(1);
    resp->set_partitionscount(1);
    resp->set_replicationfactor(1);
    resp->set_gatewayversion("double");
    auto* broker = resp->add_brokers();
    broker->set_nodeid(0);
    broker->set_host("127.0.0.1");
    broker->set_port(26501);
    broker->set_version("double");
    auto* partition = broker->add_partitions();
    partition->set_partitionid(1);
    partition->set_role(gw::Partition::LEADER);
    return grpc::Status::OK;
  }
};

GatewayDouble::GatewayDouble() : impl_(std::make_unique<Impl>()) {}

GatewayDouble::~GatewayDouble() {
  StopControl();
  Stop();
}

// Port 0 picks a free port, and the return value is the port really bound. Fails when already
// running or when the port cannot be bound; after a failed bind it can be called again.
Result<int> GatewayDouble::Start(int port, std::optional<TlsMaterial> tls) {
  if (impl_->server) return Fail("gateway double already running");
  {
    std::lock_guard lock(impl_->mu);
    // Still true after an earlier Stop. Left so, activation calls would return at once and not
    // wait for jobs.
    impl_->stopping = false;
  }
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (tls) {
    grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->private_key, tls->certificate_chain});
    creds = grpc::SslServerCredentials(options);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &selected);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  // BuildAndStart fills `selected`, so it is read only afterwards; 0 means that the port was not
  // bound.
  if (!impl_->server || selected == 0) {
    impl_->server.reset();
    return Failf("gateway double cannot listen on 127.0.0.1:{}", port);
  }
  port_ = selected;
  return selected;
}

// Does nothing when not running. `stopping` is set and signalled first so that waiting activation
// calls finish by themselves; Shutdown then gives calls in progress two seconds before cancelling
// them.
void GatewayDouble::Stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
  impl_->server.reset();
}

std::string GatewayDouble::Address() const { return "127.0.0.1:" + std::to_string(port_); }

int64_t GatewayDouble::AddJob(zeebe::ActivatedJob job) {
  std::lock_guard lock(impl_->mu);
  // A key given by the caller is kept and not checked for duplicates; 0 asks for the next
  // generated one.
  if (job.Key == 0) job.Key = impl_->next_key++;
  impl_->jobs.push_back(std::move(job));
  impl_->changed.notify_all();
  return impl_->jobs.back().Key;
}

void GatewayDouble::FailNext(Call call, int code, std::string message, int count) {
  std::lock_guard lock(impl_->mu);
  // Replaces what is left of an earlier injection for the same call and does not add to it: a
  // count of 3 followed by a count of 1 gives one error. A count of 0 or less injects nothing.
  impl_->injected[call] = {code, std::move(message), count};
}

std::vector<ActivationRecord> GatewayDouble::Activations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->activations;
}

std::vector<CompletionRecord> GatewayDouble::Completions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->completions;
}

std::vector<FailureRecord> GatewayDouble::Failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failures;
}

std::size_t GatewayDouble::PendingJobs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->jobs.size();
}

// Counts accepted answers, not distinct jobs: a job failed once and completed later counts twice,
// while a call refused with an injected error does not count.
std::size_t GatewayDouble::AnsweredCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->completions.size() + impl_->failures.size();
}

bool GatewayDouble::WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Called without mu, since `ready` will usually use accessors such as Completions, which lock
    // it themselves, and std::mutex is not recursive. A change between this call and the wait can
    // go unnoticed, so the wait lasts at most 20 ms before asking again. `ready` is asked at least
    // once, even with a timeout of 0.
    if (ready()) return true;
    std::unique_lock lock(impl_->mu);
    if (std::chrono::steady_clock::now() >= until) return false;
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

Value ToJson(const ActivationRecord& r) {
  return Value{{"type", r.type},
               {"worker", r.worker},
               {"timeout", r.timeout},
               {"maxJobsToActivate", r.max_jobs},
               {"fetchVariable", r.fetch_variables},
               {"requestTimeout", r.request_timeout},
               {"jobsReturned", r.jobs_returned},
               {"authorization", r.authorization}};
}

Value ToJson(const CompletionRecord& r) { return Value{{"jobKey", r.job_key}, {"variables", r.variables}}; }

Value ToJson(const FailureRecord& r) {
  return Value{{"jobKey", r.job_key}, {"retries", r.retries}, {"errorMessage", r.error_message}};
}

// Custom headers and variables are written as JSON strings holding JSON text, not as nested
// objects. JobFromJson accepts that form too.
Value ToJson(const zeebe::ActivatedJob& j) {
  return Value{{"key", j.Key},
               {"type", j.Type},
               {"processInstanceKey", j.ProcessInstanceKey},
               {"bpmnProcessId", j.BpmnProcessId},
               {"processDefinitionVersion", j.ProcessDefinitionVersion},
               {"processDefinitionKey", j.ProcessDefinitionKey},
               {"elementId", j.ElementId},
               {"elementInstanceKey", j.ElementInstanceKey},
               {"customHeaders", j.CustomHeaders},
               {"worker", j.Worker},
               {"retries", j.Retries},
               {"deadline", j.Deadline},
               {"variables", j.Variables}};
}

// Builds a job from the control server's JSON, using the names ToJson writes. "worker" and
// "deadline" are not read, since activation sets them, and unknown fields are ignored.
Result<zeebe::ActivatedJob> JobFromJson(const Value& v) {
  if (!v.is_object()) return Fail("a job must be a JSON object");
  zeebe::ActivatedJob j;
  j.Retries = 3;  // the engine's default for a service task
  std::optional<Error> bad;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    // A null counts as absent and leaves the default in place.
    if (it == v.end() || it->is_null()) return;
    if (it->is_string()) {
      out = it->get<std::string>();
    } else if (it->is_object() && (std::string_view(key) == "customHeaders" || std::string_view(key) == "variables")) {
      // an object is accepted for the two JSON-text fields and written as its text
      if (auto s = json::Marshal(*it); s) out = *s;
    } else if (!bad) {
      bad = Error(fmt::format("job field {} must be a text", key));
    }
  };
  auto number = [&](const char* key, auto& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_number() && !bad) {
      bad = Error(fmt::format("job field {} must be a number", key));
      return;
    }
    // A number written as a float is cut to a whole one, so 3.0 gives 3. decltype(out) is a
    // reference, and decay_t strips it to get the field's own type.
    out = it->is_number_float() ? static_cast<std::decay_t<decltype(out)>>(it->get<double>())
                                : it->get<std::decay_t<decltype(out)>>();
  };
  number("key", j.Key);
  text("type", j.Type);
  number("processInstanceKey", j.ProcessInstanceKey);
  text("bpmnProcessId", j.BpmnProcessId);
  number("processDefinitionVersion", j.ProcessDefinitionVersion);
  number("processDefinitionKey", j.ProcessDefinitionKey);
  text("elementId", j.ElementId);
  number("elementInstanceKey", j.ElementInstanceKey);
  text("customHeaders", j.CustomHeaders);
  number("retries", j.Retries);
  text("variables", j.Variables);
  if (bad) return Fail(*bad);
  if (j.Type.empty()) return Fail("a job needs a type");
  // Gives a job without headers or variables an empty JSON object, so that a worker parsing these
  // texts does not meet an empty string.
  if (j.CustomHeaders.empty()) j.CustomHeaders = "{}";
  if (j.Variables.empty()) j.Variables = "{}";
  return j;
}

// Binds before the serving thread starts, so a port in use is reported to the caller. Works with
// or without the gRPC server, because the handlers touch only the shared state.
Result<int> GatewayDouble::StartControl(int port) {
  if (impl_->control) return Fail("control server already running");
  auto server = std::make_unique<httplib::Server>();
  // Picks the ToJson overload by record type. The handlers below copy this lambda, as they run
  // long after this function has returned.
  auto list = [](const auto& records) {
    Value out = Value::array();
    for (const auto& r : records) out.push_back(ToJson(r));
    return json::Marshal(out).value_or("[]");
  };
  server->Post("/jobs", [this](const httplib::Request& req, httplib::Response& res) {
    auto parsed = json::ParseExact(req.body);
    auto job = parsed ? JobFromJson(*parsed) : Result<zeebe::ActivatedJob>(Fail(parsed.error()));
    if (!job) {
      res.status = 400;
      res.set_content(json::Marshal(Value{{"error", job.error().Text()}}).value_or("{}"), "application/json");
      return;
    }
    int64_t key = AddJob(*job);
    res.set_content(json::Marshal(Value{{"key", key}}).value_or("{}"), "application/json");
  });
  server->Get("/jobs", [this, list](const httplib::Request&, httplib::Response& res) {
    std::deque<zeebe::ActivatedJob> jobs;
    {
      // Holds mu only for the copy, so turning the jobs into JSON does not delay gRPC calls.
      std::lock_guard lock(impl_->mu);
      jobs = impl_->jobs;
    }
    res.set_content(list(jobs), "application/json");
  });
  server->Get("/activations", [this, list](const httplib::Request&, httplib::Response& res) {
    res.set_content(list(Activations()), "application/json");
  });
  server->Get("/completions", [this, list](const httplib::Request&, httplib::Response& res) {
    res.set_content(list(Completions()), "application/json");
  });
  server->Get("/failures", [this, list](const httplib::Request&, httplib::Response& res) {
    res.set_content(list(Failures()), "application/json");
  });
  // Both ways of binding end in one number: the bound port, or a value of 0 or less for failure.
  // With port 8080 taken, bind_to_port returns false and `bound` becomes -1.
  int bound = port == 0 ? server->bind_to_any_port("127.0.0.1") : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return Failf("control server cannot listen on 127.0.0.1:{}", port);
  impl_->control = std::move(server);
  impl_->control_thread = std::thread([s = impl_->control.get()] { s->listen_after_bind(); });
  // Waits up to 1000 times 5 ms, about five seconds, for the thread to enter its listen loop, so
  // that the server answers once the port is returned.
  for (int i = 0; i < 1000 && !impl_->control->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!impl_->control->is_running()) {
    StopControl();
    return Failf("control server on 127.0.0.1:{} did not start", bound);
  }
  return bound;
}

// The thread uses the server through a raw pointer, so it is stopped and joined before the server
// is destroyed. Does nothing when no control server exists, so it can be called again.
void GatewayDouble::StopControl() {
  if (!impl_->control) return;
  impl_->control->stop();
  if (impl_->control_thread.joinable()) impl_->control_thread.join();
  impl_->control.reset();
}

}  // namespace morvath::fakes::gateway
