// Ports on loopback for the servers the tests start.
#pragma once

namespace test_support {

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Whether something on 127.0.0.1 accepts connections at `port`.
bool Accepts(int port);

}  // namespace test_support
