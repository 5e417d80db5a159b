// The link simulation that the link tests and benchmarks stand on: what it delays,
// paces and drops must hold, or every figure taken through it is wrong. Times are
// asserted only as lower bounds, which a slow machine cannot break.
#include "tests/support/link_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_certificate.h"
#include "tests/support/test_http_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A client socket to the proxy. A read that waits 30 s fails the test instead of hanging it.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // When the 30 s run out, recv returns -1, which both read helpers below take as the end, just
  // like a close by the peer.
  const timeval watchdog{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &watchdog, sizeof watchdog);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A failed connect is recorded but the descriptor is still returned: gtest's fatal ASSERT macros
  // compile only in functions that return void.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// kill the test program. The fatal assertion leaves this function only, so the calling test goes
// on to its own checks.
void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything the peer sends until it closes (or resets, or the watchdog fires).
std::string ReadToEnd(int fd) {
  std::string received;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<size_t>(n));
  return received;
}

// At least `bytes` bytes, or all there is if the peer closes first.
std::string ReadAtLeast(int fd, size_t bytes) {
  std::string received;
  char buffer[65536];
  // Each recv takes whatever is there, up to 64 KiB, so the result may be longer than asked. With
  // `bytes` at 1 this returns on the first arrival, which is what the timing test measures.
  while (received.size() < bytes) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

std::string Request(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: link\r\n\r\n"; }

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(LinkProxy, CarriesBothWaysUnchangedAndCountsEachWay) {
  TestHttpServer server;
  std::string body(100'000, '\0');
  // 7 and 253 share no factor, so the pattern runs through 253 different values before it repeats:
  // byte 36 is 252, byte 37 is 259 % 253 = 6. A block lost, doubled or moved by a power of two
  // therefore shows in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 253);
  server.SetFile("/file", body);
  // Only the upstream port is given; the other options keep their defaults, so this link has no
  // delay, no pacing and no drop.
  LinkProxy link({server.port()});
  ASSERT_TRUE(link.running()) << link.problem();

  const int fd = Connect(link.port());
  const std::string request = Request("/file");
  Send(fd, request);
  const std::string received = ReadToEnd(fd);
  ::close(fd);

  // Guards the subtraction on the next line: with fewer bytes than the body it would wrap around
  // and substr would throw.
  ASSERT_GT(received.size(), body.size());
  EXPECT_EQ(received.substr(received.size() - body.size()), body);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], request);
  // The counts cover what passed on the wire, headers included, so they are compared with the
  // whole answer and the whole request, not with the body.
  EXPECT_EQ(link.bytesToClient(), static_cast<std::int64_t>(received.size()));
  EXPECT_EQ(link.bytesToServer(), static_cast<std::int64_t>(request.size()));
  EXPECT_EQ(link.connectionsAccepted(), 1);
  EXPECT_EQ(link.connectionsDropped(), 0);

  link.ResetCounts();
  EXPECT_EQ(link.bytesToClient(), 0);
  EXPECT_EQ(link.connectionsAccepted(), 0);
}

// A new connection pays the handshake's round trip and then one for the request; a
// request on a kept connection pays one.
TEST(LinkProxy, EachRequestWaitsARoundTripAndANewConnectionOneMore) {
  TestHttpServer server;
  server.SetConnections(TestHttpServer::Connections::KeptAlive);
  server.SetFile("/a", "first");
  server.SetFile("/b", "second");
  const auto roundTrip = 150ms;
  LinkProxy link({server.port(), roundTrip});
  ASSERT_TRUE(link.running()) << link.problem();
  const double rtt = std::chrono::duration<double>(roundTrip).count();

  // The clock starts before the connect, so the bound covers the handshake's round trip and the
  // request's: 2 * 0.15 s = 0.3 s until the first byte of the answer.
  const auto connecting = Clock::now();
  const int fd = Connect(link.port());
  Send(fd, Request("/a"));
  std::string first = ReadAtLeast(fd, 1);
  EXPECT_GE(SecondsSince(connecting), 2 * rtt);
  // The rest of the first answer, which ends with its body: the connection stays open.
  while (first.size() < 5 || first.compare(first.size() - 5, 5, "first") != 0) {
    // Asking for one byte at a time returns as soon as something arrives. Asking for more than the
    // answer holds would wait for the watchdog, since the server keeps the connection open.
    const std::string more = ReadAtLeast(fd, 1);
    // Empty means the peer closed or the watchdog fired before the body was complete; without this
    // stop the loop would never end.
    ASSERT_FALSE(more.empty()) << first;
    first += more;
  }

  // Timing starts once the first answer has been read to its last byte, so nothing left over from
  // it can pass for the second answer.
  const auto asking = Clock::now();
  Send(fd, Request("/b"));
  const std::string second = ReadAtLeast(fd, 1);
  EXPECT_GE(SecondsSince(asking), rtt);
  EXPECT_FALSE(second.empty());
  ::close(fd);
  // Shows that the proxy carried both requests over a single upstream connection.
  EXPECT_EQ(server.ConnectionsAccepted(), 1);
}

// Both cases move the same total, 1 * 600,000 and 2 * 300,000 bytes, and so have the same least
// time. Were the limit applied per connection, the second case could finish in half of it and
// fail.
struct PacingCase {
  const char* name;
  int connections;
  std::int64_t bytesEach;
};
// gtest finds this by argument type and prints the case's name in a failure instead of its raw
// bytes.
void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class LinkPacing : public ::testing::TestWithParam<PacingCase> {};

// The bandwidth is the link's, not each connection's: two connections share it.
TEST_P(LinkPacing, BytesTakeAtLeastTheirTimeOnTheWire) {
  const PacingCase& c = GetParam();
  TestHttpServer server;
  server.Set("/file", TestHttpServer::Generated(c.bytesEach));
  const std::int64_t bitsPerSecond = 8'000'000;
  LinkProxy link({server.port(), 0us, bitsPerSecond});
  ASSERT_TRUE(link.running()) << link.problem();

  const auto start = Clock::now();
  std::vector<std::thread> clients;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed and nothing moves under them.
  std::vector<size_t> received(static_cast<size_t>(c.connections));
  for (int i = 0; i < c.connections; ++i)
    clients.emplace_back([&, i] {
      const int fd = Connect(link.port());
      Send(fd, Request("/file"));
      received[static_cast<size_t>(i)] = ReadToEnd(fd).size();
      ::close(fd);
    });
  // Joining first makes the time cover the slowest client and makes `received` ready to read.
  for (std::thread& client : clients) client.join();
  const double seconds = SecondsSince(start);

  for (size_t size : received) EXPECT_GT(size, static_cast<size_t>(c.bytesEach));
  // For either case 600,000 * 8 / 8,000,000 = 0.6 s. The headers travel too and only add to the
  // real time.
  EXPECT_GE(seconds, static_cast<double>(c.connections * c.bytesEach * 8) / static_cast<double>(bitsPerSecond));
  EXPECT_GE(link.bytesToClient(), c.connections * c.bytesEach);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkPacing,
                         ::testing::Values(PacingCase{"OneConnection", 1, 600'000},
                                           PacingCase{"TwoConnectionsShareTheLink", 2, 300'000}),
                         [](const auto& info) { return std::string(info.param.name); });

// `dropAfter` counts from the first byte of the answer, headers included: 10 bytes end inside the
// status line, while the larger values reach into the body.
struct DropCase {
  const char* name;
  std::int64_t dropAfter;
  std::chrono::microseconds roundTrip;
  std::int64_t bitsPerSecond;
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class LinkDrop : public ::testing::TestWithParam<DropCase> {};

// The client gets exactly the first N bytes the server sent, then the end; so does
// the next connection, since every connection is dropped at the same offset.
TEST_P(LinkDrop, EveryConnectionEndsAfterExactlyNBytes) {
  const DropCase& c = GetParam();
  TestHttpServer server;
  // Larger than every `dropAfter` below, so the server still has bytes to send when the cut comes.
  const std::int64_t size = 1'000'000;
  server.Set("/file", TestHttpServer::Generated(size));
  LinkProxy link({server.port(), c.roundTrip, c.bitsPerSecond, c.dropAfter});
  ASSERT_TRUE(link.running()) << link.problem();

  // The second round uses the same proxy: its client must again get the full `dropAfter` bytes,
  // while the proxy's own counts go on adding up.
  for (int connection = 1; connection <= 2; ++connection) {
    const int fd = Connect(link.port());
    Send(fd, Request("/file"));
    const std::string received = ReadToEnd(fd);
    ::close(fd);
    ASSERT_EQ(static_cast<std::int64_t>(received.size()), c.dropAfter);
    // A cut inside the head leaves no blank line to find; only the length is checked then.
    const size_t head = received.find("\r\n\r\n");
    if (head != std::string::npos) {
      const std::string body = received.substr(head + 4);
      // Comparing from byte 0 shows that the bytes before the cut are the right ones in the right
      // order, not merely the right number.
      for (size_t i = 0; i < body.size(); ++i)
        ASSERT_EQ(body[i], TestHttpServer::GeneratedByte(static_cast<std::int64_t>(i))) << "byte " << i;
    }
    EXPECT_EQ(link.connectionsDropped(), connection);
    // With a drop after 16,384 bytes this is 16,384 after the first connection and 32,768 after
    // the second.
    EXPECT_EQ(link.bytesToClient(), connection * c.dropAfter);
  }
}

// In the last case 300,001 bytes at 50 Mbit/s need about 48 ms on top of the delay, so the exact
// offset must also hold for data the proxy delays and paces.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkDrop,
    ::testing::Values(DropCase{"InTheHead", 10, 0us, 0}, DropCase{"AtAReadBoundary", 16 * 1024, 0us, 0},
                      DropCase{"OnePastAReadBoundary", 16 * 1024 + 1, 0us, 0},
                      DropCase{"DeepInTheBody", 777'777, 0us, 0},
                      DropCase{"OnADelayedPacedLink", 300'001, 20'000us, 50'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkProxy, AMissingUpstreamEndsTheClientsConnection) {
  // The server lives just long enough to name a port; after its scope ends, a connection there
  // should be refused.
  int closedPort;
  {
    TestHttpServer gone;
    closedPort = gone.port();
  }
  LinkProxy link({closedPort});
  ASSERT_TRUE(link.running()) << link.problem();
  const int fd = Connect(link.port());
  EXPECT_EQ(ReadToEnd(fd), "");
  ::close(fd);
  // The client is accepted and counted even though the upstream cannot be reached.
  EXPECT_EQ(link.connectionsAccepted(), 1);
}

// The owner's end closes connections still in the middle of a transfer.
TEST(LinkProxy, EndingTheProxyEndsItsConnections) {
  TestHttpServer server;
  server.Set("/held", {200, std::string(4000, 'h'), TestHttpServer::Mode::Held});
  // Declared outside the block because the socket must outlive the proxy to see how it ends.
  int fd;
  {
    LinkProxy link({server.port()});
    ASSERT_TRUE(link.running()) << link.problem();
    fd = Connect(link.port());
    Send(fd, Request("/held"));
    // Waits until the request has crossed the proxy, so that the destructor meets a connection in
    // use and not one still being set up.
    server.WaitUntilHeld("/held");
  }
  const std::string received = ReadToEnd(fd);  // the end, not the watchdog
  ::close(fd);
  // The body alone is 4000 bytes, so anything shorter cannot be the complete answer.
  EXPECT_LT(received.size(), 4000u);
}

// libcurl calls this once per piece of the body, which is not null-terminated. Returning any
// number other than the bytes given would make the transfer fail.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The link moves bytes only: TLS, and HTTP/2 chosen by ALPN, pass through it.
TEST(LinkProxy, CarriesHttpsWithHttp2) {
  TempDevice work;
  const TestCertificate certificate = MakeTestCertificate(work.Host("tls"));
  ASSERT_EQ(certificate.problem, "");
  std::string body(300'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 241);
  work.Write("www/file.bin", body);
  NginxServer nginx(work.Host("www"), NginxOptions{certificate.certificate, certificate.key, "", true});
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  LinkProxy link({nginx.port(), 10ms, 50'000'000});
  ASSERT_TRUE(link.running()) << link.problem();

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string received;
  const std::string url = "https://" + link.address() + "/file.bin";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.certificate.c_str());
  // curl_easy_setopt is variadic and reads a long here, hence the cast. This setting offers HTTP/2
  // but accepts HTTP/1.1, so the version must be checked afterwards.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode result = curl_easy_perform(curl);
  long version = 0;
  // Has to come before the cleanup, which frees the handle that holds the answer.
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  curl_easy_cleanup(curl);

  ASSERT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(version, static_cast<long>(CURL_HTTP_VERSION_2_0));
  EXPECT_EQ(received, body);
  // Strictly more than the body, since TLS records, HTTP/2 frames and the handshake are counted
  // too.
  EXPECT_GT(link.bytesToClient(), static_cast<std::int64_t>(body.size()));
}

}  // namespace
