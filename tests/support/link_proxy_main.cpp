// The link simulation as a program, for trying a client by hand over a slow link:
//
//   link-proxy --upstream PORT [--rtt-ms MS] [--mbit MBIT] [--drop-after BYTES]
//
// It prints the port it listens on (127.0.0.1), forwards until its standard input ends,
// then prints the bytes it carried each way.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "tests/support/link_proxy.h"

int main(int argc, char** argv) {
  LinkOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long long value = std::atoll(argv[i + 1]);
    if (name == "--upstream") options.upstreamPort = static_cast<int>(value);
    else if (name == "--rtt-ms") options.roundTrip = std::chrono::milliseconds(value);
    else if (name == "--mbit") options.bitsPerSecond = value * 1'000'000;
    else if (name == "--drop-after") options.dropAfter = value;
    else argc = 0;
  }
  if (argc % 2 == 0 || options.upstreamPort <= 0) {
    std::fprintf(stderr, "usage: link-proxy --upstream PORT [--rtt-ms MS] [--mbit MBIT] [--drop-after BYTES]\n");
    return 2;
  }
  LinkProxy link(options);
  if (!link.running()) {
    std::fprintf(stderr, "%s\n", link.problem().c_str());
    return 1;
  }
  std::printf("%d\n", link.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::printf("to the server %lld bytes, to the client %lld bytes; connections: %d opened, %d dropped\n",
              static_cast<long long>(link.bytesToServer()), static_cast<long long>(link.bytesToClient()),
              link.connectionsAccepted(), link.connectionsDropped());
  return 0;
}
