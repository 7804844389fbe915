// The configuration check (`morvath --conf FILE --check`): loads the configuration as the
// service does, prints its warning about ignored keys, then tries each server the service
// would use, once, and reports one line per server. It builds no job worker and opens no
// subscription: the broker is connected to and let go, nothing is subscribed.
//
// Thread-safety: Check runs on the main task, once, before any other thread of the
// service exists (it fills config::C as Run does); each server is tried on a thread of
// its own, and a try that overruns its time is left behind (the caller ends the process).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "service/util/context.h"
#include "service/util/result.h"

namespace morvath::app {

// One server to try: `label` names it and its configuration key (secrets masked as in
// start-up errors), `run` tries it within the context's deadline and, when it answers,
// gives a note for the "ok" line ("" for none).
struct CheckStep {
  std::string label;
  std::function<Result<std::string>(const Context&)> run;
};

// The servers named by config::C, in this order: MongoDB (ping), Redis (PING), the broker
// (connection; MQTT or RabbitMQ as mq.mqtype selects), the workflow gateway (topology),
// the core service (a TCP connection to api.host, or api.services.core, or the built-in
// address; with api.schema https a TLS handshake verified against api.cafile or the
// system's store); in fleet mode (windows.store: redis) then the window store, labelled
// `window store: redis at <addrs>, prefix "<prefix>"`: the masters' INFO and a read of the
// fleet's coordination hash, without a heartbeat (nothing is written). A refused
// windows.* setting is that step's reason.
std::vector<CheckStep> DependencyChecks();

// Links that run TLS (redis.tls, mqtt.tls, rabbitmq.tls, https for the core service) say
// so after "ok": "ok (TLS, client certificate expires <UTC>, server certificate expires
// <UTC>)", naming what the link shows (Redis: the client certificate only; the core
// service: the server certificate only). Plain links keep "ok".
//
// Tries every step at once, each on a thread of its own with a deadline `limit` from now,
// and writes "<label>: ok[ (<note>)]" or "<label>: <reason>" for each, in the steps' order, to `out`
// (a step still running at its deadline reads "no answer within <limit>"). True when every
// step is ok.
bool RunChecks(const std::vector<CheckStep>& steps, std::chrono::milliseconds limit, std::FILE* out);

// Opens a TCP connection to `address` ("host:port"; "[v6]:port" for an IPv6 literal) and
// closes it; fails with the reason (name resolution, refusal, the deadline of `ctx`).
Status DialTCP(const Context& ctx, const std::string& address);

// Connects to `address` as DialTCP does and runs a TLS handshake that verifies the server's
// certificate against `ca_file` (or the system's store) and the host of the address; gives
// when the certificate ends, or fails with "connect <address>: TLS handshake: <reason>".
Result<std::chrono::system_clock::time_point> HandshakeTLS(const Context& ctx, const std::string& address,
                                                           const std::string& ca_file);

// The whole check for the file `path`: loads it (a failure writes its message on standard
// error and ends the process with status 1, as at start-up), writes the configuration
// warning and one line per server on `out`, and returns the exit status: 0 when every
// line is ok, 1 otherwise.
int Check(const std::string& path, std::FILE* out, std::chrono::milliseconds limit = std::chrono::seconds(5));

// `morvath --conf FILE --invalidate-windows`: loads the file (a failure ends the process
// as Check does), requires fleet mode, moves the fleet's generation once without joining
// the fleet (every instance drops its windows at its next heartbeat) and writes
// `windows invalidated: redis at <addrs>, prefix "<prefix>", generation <gen>` on `out`.
// Fails on memory mode, a refused setting or a Redis failure, with the reason; Redis
// calls end within `limit`.
Status InvalidateWindows(const std::string& path, std::FILE* out,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace morvath::app
