// gateway-double: the gateway double as a program, for the local stack and end-to-end runs.
//
//   gateway-double [--port 26500] [--control-port 0]
//
// Serves the gateway protocol on 127.0.0.1:<port> and the HTTP control endpoints
// (gateway_double.h) on 127.0.0.1:<control-port>; prints
// "gateway-double listening on 127.0.0.1:<port> control 127.0.0.1:<control-port>" once
// serving, and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include "tests/fakes/gateway/gateway_double.h"

int main(int argc, char** argv) {
  int port = 26500;
  int control_port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--port" || arg == "--control-port") && i + 1 < argc) {
      try {
        (arg == "--port" ? port : control_port) = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        std::fprintf(stderr, "gateway-double: %s needs a number\n", arg.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: gateway-double [--port P] [--control-port P]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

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

  int sig = 0;
  sigwait(&stop, &sig);
  gateway.StopControl();
  gateway.Stop();
  return 0;
}
