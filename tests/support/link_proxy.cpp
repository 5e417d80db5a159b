#include "tests/support/link_proxy.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 16 * 1024;
constexpr int kReadsPerWake = 4;

// Bytes read from one side, to be written to the other once `due`; no bytes: the
// sender closed its side, and so will the receiver's.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;
  size_t sentOfFront = 0;
  bool readEnded = false;
  bool shut = false;     // the end was passed on to the receiver
  bool blocked = false;  // the receiver's buffer is full until it polls writable
};

struct Connection {
  Connection(int clientFd, int serverFd, Clock::time_point readyAt)
      : client(clientFd), server(serverFd), ready(readyAt) {
    up.from = down.to = client;
    up.to = down.from = server;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }
  void Close() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
    client = server = -1;
    closed = true;
  }
  bool finished() const { return closed || (up.shut && down.shut); }

  int client;
  int server;
  Clock::time_point ready;  // the handshake's round trip is over: the client's bytes may leave
  Direction up;             // client to server
  Direction down;           // server to client
  std::int64_t delivered = 0;  // bytes the client has been given
  bool closed = false;
};

void SetNoDelay(int fd) {
  // The proxy writes each chunk when it is due; Nagle's algorithm would hold small ones back.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int ConnectUpstream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  SetNoDelay(fd);
  return fd;
}

// Closes a connection the way a broken link does, after the client has been sent all it
// was given: a FIN after the last byte. What the client sent and nobody read is drained
// first, since closing over unread bytes would send a reset that may overtake the data.
void Drop(Connection& connection) {
  ::shutdown(connection.client, SHUT_WR);
  char sink[4096];
  while (::recv(connection.client, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  connection.Close();
}

}  // namespace

LinkProxy::LinkProxy(const LinkOptions& options) : options_(options) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || wake_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0) {
    problem_ = std::string("link proxy: cannot listen on 127.0.0.1: ") + std::strerror(errno);
    return;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

LinkProxy::~LinkProxy() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
}

void LinkProxy::ResetCounts() {
  toServer_ = 0;
  toClient_ = 0;
  accepted_ = 0;
  dropped_ = 0;
}

void LinkProxy::Run() {
  const Clock::duration half = std::chrono::duration_cast<Clock::duration>(options_.roundTrip / 2);
  const Clock::duration roundTrip = std::chrono::duration_cast<Clock::duration>(options_.roundTrip);
  // What a connection may hold in flight each way: twice what the link carries in a
  // round trip, so that one connection can keep it busy, and never less than 1 MiB.
  const double bandwidthDelay = options_.bitsPerSecond > 0
                                    ? static_cast<double>(options_.bitsPerSecond) / 8 *
                                          std::chrono::duration<double>(options_.roundTrip).count()
                                    : 0;
  const size_t limit = std::max<size_t>(1 << 20, static_cast<size_t>(2 * bandwidthDelay));
  // The moment each way's bottleneck has sent all it was given: [0] to the server, [1] to the client.
  Clock::time_point linkFree[2]{};
  auto serialization = [&](size_t bytes) -> Clock::duration {
    if (options_.bitsPerSecond <= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) * 8 / static_cast<double>(options_.bitsPerSecond)));
  };
  auto canRead = [&](const Direction& direction) { return !direction.readEnded && direction.queued < limit; };

  std::vector<std::unique_ptr<Connection>> connections;

  auto read = [&](Connection& connection, Direction& direction, bool toClient) {
    for (int i = 0; i < kReadsPerWake && !connection.closed && canRead(direction); ++i) {
      char buffer[kReadSize];
      const size_t room = std::min(kReadSize, limit - direction.queued);
      const ssize_t n = ::recv(direction.from, buffer, room, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {  // reset: the other side is reset too, at once
        connection.Close();
        return;
      }
      const Clock::time_point now = Clock::now();
      Clock::time_point& free = linkFree[toClient ? 1 : 0];
      Clock::time_point due;
      if (n == 0) {
        direction.readEnded = true;
        due = std::max(now, free) + half;
      } else {
        free = std::max(now, free) + serialization(static_cast<size_t>(n));
        due = free + half;
      }
      if (!toClient) due = std::max(due, connection.ready + half);
      direction.queue.push_back({due, std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)))});
      direction.queued += static_cast<size_t>(std::max<ssize_t>(n, 0));
      if (n == 0) return;
    }
  };

  auto flush = [&](Connection& connection, Direction& direction, bool toClient, Clock::time_point now) {
    while (!connection.closed && !direction.blocked && !direction.queue.empty() && direction.queue.front().due <= now) {
      Chunk& front = direction.queue.front();
      if (front.bytes.empty()) {
        ::shutdown(direction.to, SHUT_WR);
        direction.shut = true;
        direction.queue.pop_front();
        continue;
      }
      size_t length = front.bytes.size() - direction.sentOfFront;
      if (toClient && options_.dropAfter > 0)
        length = std::min<size_t>(length, static_cast<size_t>(options_.dropAfter - connection.delivered));
      // Counted before the send and corrected after it: whoever has received bytes finds
      // them counted, even if this thread has not run again since.
      std::atomic<std::int64_t>& carried = toClient ? toClient_ : toServer_;
      carried += static_cast<std::int64_t>(length);
      const ssize_t n =
          ::send(direction.to, front.bytes.data() + direction.sentOfFront, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      carried -= static_cast<std::int64_t>(length) - std::max<ssize_t>(n, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) direction.blocked = true;
        else connection.Close();
        return;
      }
      const auto sent = static_cast<size_t>(n);
      direction.sentOfFront += sent;
      direction.queued -= sent;
      if (direction.sentOfFront == front.bytes.size()) {
        direction.queue.pop_front();
        direction.sentOfFront = 0;
      }
      if (toClient) {
        connection.delivered += n;
        if (options_.dropAfter > 0 && connection.delivered >= options_.dropAfter) {
          ++dropped_;  // before the client can see the end
          Drop(connection);
          return;
        }
      }
    }
  };

  std::vector<pollfd> polled;
  // Out of descriptors: the listener stays readable, so it is left alone for a while
  // instead of waking the loop for nothing.
  Clock::time_point acceptAgain{};
  auto pauseAccepting = [&] {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      acceptAgain = Clock::now() + std::chrono::milliseconds(100);
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (auto& connection : connections) {
      flush(*connection, connection->up, false, now);
      flush(*connection, connection->down, true, now);
    }
    std::erase_if(connections, [](const std::unique_ptr<Connection>& c) { return c->finished(); });

    // Wait for the next chunk to fall due, or for a socket; an fd with nothing asked of
    // it is left out, or its hang-up would wake the loop again and again.
    const bool accepting = now >= acceptAgain;
    Clock::time_point next = accepting ? Clock::time_point::max() : acceptAgain;
    polled.assign({{wake_, POLLIN, 0}, {accepting ? listener_ : -1, POLLIN, 0}});
    for (auto& connection : connections) {
      for (const Direction* direction : {&connection->up, &connection->down})
        if (!direction->queue.empty() && !direction->blocked) next = std::min(next, direction->queue.front().due);
      const short clientEvents =
          static_cast<short>((canRead(connection->up) ? POLLIN : 0) | (connection->down.blocked ? POLLOUT : 0));
      const short serverEvents =
          static_cast<short>((canRead(connection->down) ? POLLIN : 0) | (connection->up.blocked ? POLLOUT : 0));
      polled.push_back({clientEvents ? connection->client : -1, clientEvents, 0});
      polled.push_back({serverEvents ? connection->server : -1, serverEvents, 0});
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (next != Clock::time_point::max()) {
      const auto left = std::max(Clock::duration::zero(), next - Clock::now());
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
      wait = &timeout;
    }
    if (::ppoll(polled.data(), polled.size(), wait, nullptr) < 0 && errno != EINTR) return;
    if (polled[0].revents) return;  // the owner is ending

    for (size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = *connections[i];
      const short client = polled[2 + 2 * i].revents;
      const short server = polled[3 + 2 * i].revents;
      if (client & (POLLOUT | POLLERR | POLLHUP)) connection.down.blocked = false;
      if (server & (POLLOUT | POLLERR | POLLHUP)) connection.up.blocked = false;
      if (client & (POLLIN | POLLERR | POLLHUP)) read(connection, connection.up, false);
      if (server & (POLLIN | POLLERR | POLLHUP)) read(connection, connection.down, true);
    }

    if (polled[1].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
          pauseAccepting();
          break;
        }
        ++accepted_;
        const int server = ConnectUpstream(options_.upstreamPort);
        if (server < 0) {
          pauseAccepting();
          ::close(client);
          continue;
        }
        SetNoDelay(client);
        connections.push_back(std::make_unique<Connection>(client, server, Clock::now() + roundTrip));
      }
    }
  }
}
