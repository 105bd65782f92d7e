/*
 * Carries protocol packets between one TCP connection and a Session. listen() and accept() set the
 * connection up in that order; after that, receive() feeds the bytes it reads to the packet reader
 * and queues the resulting events. serve() and poll() share that queue: serve() waits for events
 * and works them off, while poll() takes out one interrupt and leaves the rest in order. A failed
 * read or send closes the connection, and a negative connection_ is how the other methods learn of
 * it.
 */
#include "sim/frontends/gdb/gdb_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim::gdb {

std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  ListenAddress a;
  std::string port = text;
  // The last colon separates the port, so a bracketed IPv6 address keeps its own: "[::1]:3333"
  // gives host "::1" and port 3333. ":3333" falls back to loopback, and "3333" alone keeps the
  // default host.
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) a.host = "127.0.0.1";
  }
  // Five digits at most also keep std::stoul from throwing; a value such as 70000 gets through
  // here and fails the range check below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long n = std::stoul(port);
  if (n > 65535) return std::nullopt;
  a.port = static_cast<std::uint16_t>(n);
  return a;
}

GdbServer::~GdbServer() {
  close_connection();
  if (listener_ >= 0) ::close(listener_);
}

std::unique_ptr<GdbServer> GdbServer::listen(const ListenAddress& address, std::string& error) {
  addrinfo hints{};
  // A name may resolve to IPv4 and IPv6 addresses; the loop below takes the first one that can be
  // bound and listened on.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int e = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); e != 0) {
    error = "cannot listen on " + address.host + ":" + port + ": " + gai_strerror(e);
    return nullptr;
  }
  // Holds the reason of the latest failure, reported only if no address worked.
  std::string why = "no address";
  int fd = -1;
  ListenAddress bound = address;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // Lets the port be bound again soon after an earlier run, while old connections still linger
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      // With port 0 the system picks the port, so the real one is read back for where() to show.
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET) {
          bound.port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        } else if (local.ss_family == AF_INET6) {
          bound.port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
      }
      break;
    }
    // Taken before the close, which may change errno.
    why = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    error = "cannot listen on " + address.host + ":" + port + ": " + why;
    return nullptr;
  }
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<GdbServer>(new GdbServer(fd, bound));
}

std::string GdbServer::where() const {
  // A colon in the host means IPv6, which needs brackets to keep the port apart: "[::1]:3333".
  const bool v6 = address_.host.find(':') != std::string::npos;
  return (v6 ? "[" + address_.host + "]" : address_.host) + ":" + std::to_string(address_.port);
}

bool GdbServer::accept(std::string& error) {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Packets are small and each waits for an answer, so they should go out at once instead of
      // being held back to be merged.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connection_ = fd;
      // One debugger at a time: nobody else may connect meanwhile.
      ::close(listener_);
      // Keeps the destructor from closing the descriptor twice. It also means that accept()
      // succeeds once per server.
      listener_ = -1;
      return true;
    }
    if (errno == EINTR) continue;
    error = std::string("accepting the debugger's connection: ") + std::strerror(errno);
    return false;
  }
}

// May be called repeatedly. Events already queued stay in the queue.
void GdbServer::close_connection() {
  if (connection_ >= 0) ::close(connection_);
  connection_ = -1;
}

// Reads what the connection has (waiting for it when asked); false once it is closed.
bool GdbServer::receive(bool wait) {
  // True does not promise an event: without waiting there may be nothing to read, and a packet may
  // have arrived in part. That is why serve() calls this in a loop until the queue has something.
  if (connection_ < 0) return false;
  std::uint8_t buffer[4096];
  for (;;) {
    // MSG_DONTWAIT applies to this call alone, so the socket itself stays blocking for serve().
    const ssize_t n = ::recv(connection_, buffer, sizeof buffer, wait ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      std::vector<PacketEvent> events;
      reader_.feed(buffer, static_cast<std::size_t>(n), events);
      for (PacketEvent& e : events) events_.push_back(std::move(e));
      return true;
    }
    if (n == 0) {
      close_connection();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    close_connection();
    return false;
  }
}

// Sends may be partial, so it goes on from where the last one ended. Failure is not returned;
// callers see it in connection_.
void GdbServer::send_raw(const std::string& bytes) {
  std::size_t at = 0;
  while (connection_ >= 0 && at < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the debugger has closed would raise SIGPIPE
    // and end the process.
    const ssize_t n = ::send(connection_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      close_connection();
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

void GdbServer::send_packet(const std::string& payload, const Session&) {
  // Kept with its framing, so that a refused packet can be sent again as it was.
  last_sent_ = frame_packet(payload);
  send_raw(last_sent_);
}

Action GdbServer::serve(Session& session, const std::optional<std::string>& stop) {
  if (stop) send_packet(*stop, session);
  for (;;) {
    while (events_.empty()) {
      if (!receive(true)) return Action::kill;
    }
    PacketEvent e = std::move(events_.front());
    events_.pop_front();
    switch (e.kind) {
      case PacketEvent::Kind::ack:
      case PacketEvent::Kind::interrupt:  // already halted
        break;
      case PacketEvent::Kind::nack:
        if (!session.no_ack() && !last_sent_.empty()) send_raw(last_sent_);
        break;
      case PacketEvent::Kind::bad_checksum:
        send_raw("-");
        break;
      case PacketEvent::Kind::oversized:
        if (!session.no_ack()) send_raw("+");
        send_packet("E03", session);
        break;
      case PacketEvent::Kind::packet: {
        // Acknowledged before it is handled: the packet that turns on no-ack mode is itself still
        // acknowledged, and the mode holds from the next one.
        if (!session.no_ack()) send_raw("+");
        std::vector<std::string> replies;
        const Action action = session.handle(e.payload, replies);
        for (const std::string& r : replies) send_packet(r, session);
        // If the replies could not be sent, the debugger is gone, and that outranks the action it
        // asked for.
        if (connection_ < 0) return Action::kill;
        if (action != Action::none) return action;
        break;
      }
    }
  }
}

GdbServer::Poll GdbServer::poll() {
  if (!receive(false)) return Poll::gone;
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->kind == PacketEvent::Kind::interrupt) {
      // Erasing invalidates the iterator, so the search ends here; a second interrupt stays queued
      // for the next poll.
      events_.erase(it);
      return Poll::interrupt;
    }
  }
  return Poll::nothing;
}

}  // namespace sim::gdb
