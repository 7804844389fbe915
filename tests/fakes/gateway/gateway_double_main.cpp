// gateway-double: the gateway double as a program, for the local stack and end-to-end runs.
//
//   gateway-double [--port 26500] [--control-port 0]
//
// Serves the gateway protocol on 127.0.0.1:<port> and the HTTP control endpoints
// (gateway_double.h) on 127.0.0.1:<control-port>; prints
// "gateway-double listening on 127.0.0.1:<port> control 127.0.0.1:<control-port>" once
// serving, and serves until SIGINT or SIGTERM.
#include <cstdio>
#include <string>

#include "tests/fakes/gateway/gateway_double.h"
#include "tests/fakes/program.h"

int main(int argc, char** argv) {
  int port = 26500;
  int control_port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--port" || arg == "--control-port") && i + 1 < argc) {
      auto parsed = morvath::fakes::ParsePort(argv[++i]);
      if (!parsed) {
        std::fprintf(stderr, "gateway-double: %s needs a number\n", arg.c_str());
        return 2;
      }
      (arg == "--port" ? port : control_port) = *parsed;
    } else {
      std::fprintf(stderr, "usage: gateway-double [--port P] [--control-port P]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for them here.
  const sigset_t stop = morvath::fakes::BlockStopSignals();

  morvath::fakes::gateway::GatewayDouble gateway;
  auto grpc_port = gateway.Start(port);
  if (!grpc_port) {
    std::fprintf(stderr, "gateway-double: %s\n", grpc_port.error().Text().c_str());
    return 1;
  }
  auto http_port = gateway.StartControl(control_port);
  if (!http_port) {
    std::fprintf(stderr, "gateway-double: %s\n", http_port.error().Text().c_str());
    return 1;
  }
  std::printf("gateway-double listening on 127.0.0.1:%d control 127.0.0.1:%d\n", *grpc_port, *http_port);
  std::fflush(stdout);

  morvath::fakes::WaitForStop(stop);
  gateway.StopControl();
  gateway.Stop();
  return 0;
}
