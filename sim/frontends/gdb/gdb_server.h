// The GDB server's connection: a TCP socket that listens on loopback unless told otherwise,
// accepts one debugger, and carries the protocol's packets both ways (acknowledgements, the
// resending of a refused reply, no-ack mode). While the target is halted it serves the
// debugger's packets through a Session; while the target runs it is polled, without waiting,
// for the debugger's interrupt byte and for the debugger going away.
#ifndef VELMORA_SIM_FRONTENDS_GDB_GDB_SERVER_H
#define VELMORA_SIM_FRONTENDS_GDB_GDB_SERVER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "sim/frontends/gdb/gdb_session.h"
#include "sim/frontends/gdb/rsp_packets.h"

namespace sim::gdb {

// "[ADDRESS:]PORT": the address (127.0.0.1 when left out) and the port (0: any free one).
struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};
std::optional<ListenAddress> parse_listen_address(const std::string& text);

class GdbServer {
 public:
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  // Binds and listens; on a problem (the port in use, an address that cannot be bound)
  // returns nullptr and says why in `error`.
  static std::unique_ptr<GdbServer> listen(const ListenAddress& address, std::string& error);
  // "127.0.0.1:3333", with the port actually bound.
  std::string where() const;
  // Waits for the debugger to connect.
  bool accept(std::string& error);

  // The target is halted: sends `stop` (a stop reply) first if there is one, then handles
  // packets until one asks for more than a reply. A debugger that went away counts as kill.
  Action serve(Session& session, const std::optional<std::string>& stop);

  enum class Poll { nothing, interrupt, gone };
  // The target runs: what the debugger sent since the last look, without waiting. Packets
  // that arrive meanwhile are kept for serve().
  Poll poll();
  bool connected() const { return connection_ >= 0; }
  void close_connection();

 private:
  GdbServer(int listener, ListenAddress address) : listener_(listener), address_(std::move(address)) {}
  bool receive(bool wait);
  void send_packet(const std::string& payload, const Session& session);
  void send_raw(const std::string& bytes);

  int listener_ = -1;
  int connection_ = -1;
  ListenAddress address_;
  PacketReader reader_;
  std::deque<PacketEvent> events_;
  std::string last_sent_;
};

}  // namespace sim::gdb

#endif
