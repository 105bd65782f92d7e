/*
 * Decodes the payload of one remote protocol packet, carries it out on the Target and produces the
 * replies. handle() picks the command by its first letter and passes the longer ones to helpers;
 * the replies go into a list that the caller sends, and the returned Action says whether the
 * target should stay halted (none) or do something else. Running commands queue no reply, because
 * their answer is the stop reply that stop() builds at the next halt. The session keeps that last
 * stop reply for '?' and the no-ack flag that the server consults.
 */
#include "sim/frontends/gdb/gdb_session.h"

#include <algorithm>
#include <cstdio>

#include "sim/frontends/gdb/rsp_packets.h"

namespace sim::gdb {

namespace {

constexpr std::string_view kMalformed = "E01";
constexpr std::string_view kNoAccess = "E02";
constexpr std::string_view kTooLong = "E03";
// Bytes of one memory read: the reply's hex must fit the packet size.
constexpr std::uint32_t kMaxRead = (kMaxPayload - 8) / 2;
// Output of a monitor command is sent in pieces of this many bytes.
constexpr std::size_t kOutputPiece = 1024;

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr() clamps to the text's length, so a text shorter than the prefix compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// "ADDR,LEN" (both hex).
bool address_length(std::string_view text, std::uint32_t& address, std::uint32_t& length) {
  // Example: "20000000,10" gives address 0x20000000 and length 16. The outputs are written only
  // when both numbers parse.
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const auto a = parse_hex32(text.substr(0, comma));
  const auto l = parse_hex32(text.substr(comma + 1));
  if (!a || !l) return false;
  address = *a;
  length = *l;
  return true;
}

std::string hex2(unsigned v) {
  char text[4];
  // The mask keeps the result at two digits, which with the terminator fit the buffer.
  std::snprintf(text, sizeof text, "%02x", v & 0xFFu);
  return text;
}

}  // namespace

// Builds the reply and remembers it, so a caller that does not send it still sets what '?' will
// answer. A write watchpoint hit at 0x20000010 with signal 5 gives "T05watch:20000010;thread:1;".
std::string Session::stop(const StopEvent& event) {
  std::string reply;
  if (event.kind == StopEvent::Kind::exited) {
    reply = "W" + hex2(static_cast<unsigned>(event.exit_code));
  } else {
    reply = "T" + hex2(static_cast<unsigned>(event.signal));
    if (event.watch) {
      const char* name = *event.watch == PointKind::read ? "rwatch" : *event.watch == PointKind::access ? "awatch" : "watch";
      char text[32];
      std::snprintf(text, sizeof text, "%s:%08x;", name, event.watch_address);
      reply += text;
    }
    reply += "thread:1;";
  }
  last_stop_ = reply;
  return reply;
}

Action Session::handle(std::string_view p, std::vector<std::string>& replies) {
  // For commands that end with a single reply and leave the target halted.
  auto reply = [&](std::string_view r) {
    replies.emplace_back(r);
    return Action::none;
  };
  // An empty reply is the protocol's way of saying that a packet is not supported.
  if (p.empty()) return reply("");
  const char command = p[0];
  const std::string_view args = p.substr(1);
  switch (command) {
    case '?': return reply(last_stop_);
    case '!': return reply("OK");  // extended mode: nothing changes for one board
    case 'g': {
      std::string r;
      // Each register is eight hex digits, lowest byte first: 0x08000101 is sent as "01010008".
      for (int i = 0; i < kRegisterCount; ++i) r += le32_hex(target_.read_register(i));
      return reply(r);
    }
    case 'G': {
      if (args.size() != static_cast<std::size_t>(kRegisterCount) * 8) return reply(kMalformed);
      // All values are parsed before the first is written, so a malformed packet leaves the
      // registers as they were.
      std::vector<std::uint32_t> values;
      for (int i = 0; i < kRegisterCount; ++i) {
        const auto v = parse_le32_hex(args.substr(static_cast<std::size_t>(i) * 8, 8));
        if (!v) return reply(kMalformed);
        values.push_back(*v);
      }
      for (int i = 0; i < kRegisterCount; ++i) target_.write_register(i, values[static_cast<std::size_t>(i)]);
      return reply("OK");
    }
    case 'p': {
      const auto n = parse_hex32(args);
      if (!n) return reply(kMalformed);
      // The debugger's register number is not the index the target uses; a negative result means
      // there is no such register here.
      const int index = register_index(*n);
      if (index < 0) return reply(kNoAccess);
      return reply(le32_hex(target_.read_register(index)));
    }
    case 'P': {
      const std::size_t eq = args.find('=');
      if (eq == std::string_view::npos) return reply(kMalformed);
      const auto n = parse_hex32(args.substr(0, eq));
      const auto v = parse_le32_hex(args.substr(eq + 1));
      if (!n || !v) return reply(kMalformed);
      const int index = register_index(*n);
      if (index < 0) return reply(kNoAccess);
      target_.write_register(index, *v);
      return reply("OK");
    }
    case 'm': return reply(read_memory(args));
    case 'M': return reply(write_memory(args, false));
    case 'X': return reply(write_memory(args, true));
    case 'c': return resume(args, false, false, replies);
    case 's': return resume(args, true, false, replies);
    case 'C': return resume(args, false, true, replies);
    case 'S': return resume(args, true, true, replies);
    case 'Z': return reply(point(args, true));
    case 'z': return reply(point(args, false));
    case 'D':
      // The reply is queued along with the action, and serve() sends it before it returns, so the
      // debugger still gets its OK. 'k' has no reply at all.
      replies.emplace_back("OK");
      return Action::detach;
    case 'k': return Action::kill;
    case 'H': return reply("OK");  // one thread: every selection is that thread
    case 'T': return reply("OK");  // it is alive
    case 'v': return v_packet(p, replies);
    case 'q':
    // Queries go on below the switch, since they are told apart by name and not by letter.
    case 'Q': break;
    default: return reply("");
  }

  // Matched by prefix, because the debugger appends its own list of features. PacketSize is given
  // in hex, as the protocol wants it.
  if (starts_with(p, "qSupported")) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+",
                  kMaxPayload);
    return reply(text);
  }
  if (p == "QStartNoAckMode") {
    // The server reads this through no_ack() and stops sending and resending for acknowledgement
    // from the next packet on.
    no_ack_ = true;
    return reply("OK");
  }
  if (p == "qC") return reply("QC1");
  if (starts_with(p, "qAttached")) return reply("1");  // the board was there before the debugger
  if (p == "qfThreadInfo") return reply("m1");
  // The whole thread list went out with the first answer, so the continuation only marks its end.
  if (p == "qsThreadInfo") return reply("l");
  if (starts_with(p, "qXfer:")) return reply(transfer(p.substr(6)));
  if (starts_with(p, "qRcmd,")) return monitor(p.substr(6), replies);
  return reply("");
}

Action Session::resume(std::string_view args, bool step, bool with_signal, std::vector<std::string>& replies) {
  if (with_signal) {
    // "SIG[;ADDR]": the signal means nothing to a bare-metal core.
    const std::size_t semicolon = args.find(';');
    // The signal must parse even though it is dropped. "05;8000100" leaves "8000100" as the
    // address to go on from; "05" alone leaves nothing, and the PC stays.
    if (!parse_hex32(args.substr(0, semicolon))) {
      replies.emplace_back(kMalformed);
      return Action::none;
    }
    args = semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1);
  }
  if (!args.empty()) {
    const auto address = parse_hex32(args);
    if (!address) {
      replies.emplace_back(kMalformed);
      return Action::none;
    }
    // Register 15 is the PC, set before the action is returned so that the core runs on from the
    // new address.
    target_.write_register(15, *address);
  }
  return step ? Action::step : Action::resume;
}

std::string Session::read_memory(std::string_view args) {
  std::uint32_t address = 0, length = 0;
  if (!address_length(args, address, length)) return std::string(kMalformed);
  // Checked before the buffer is made, so a length such as ffffffff allocates nothing.
  if (length > kMaxRead) return std::string(kTooLong);
  std::vector<std::uint8_t> bytes(length);
  // A read of no bytes does not reach the target, so its address is not judged.
  if (length > 0 && !target_.read_memory(address, bytes.data(), length)) return std::string(kNoAccess);
  return to_hex(bytes.data(), bytes.size());
}

std::string Session::write_memory(std::string_view args, bool binary) {
  // The first colon ends the header; binary data after it may contain colons of its own.
  const std::size_t colon = args.find(':');
  std::uint32_t address = 0, length = 0;
  if (colon == std::string_view::npos || !address_length(args.substr(0, colon), address, length)) {
    return std::string(kMalformed);
  }
  std::vector<std::uint8_t> bytes;
  if (binary) {
    const auto data = unescape_binary(args.substr(colon + 1));
    if (!data) return std::string(kMalformed);
    bytes.assign(data->begin(), data->end());
  } else {
    auto data = from_hex(args.substr(colon + 1));
    if (!data) return std::string(kMalformed);
    bytes = std::move(*data);
  }
  // Compared after decoding, as escaped data is longer on the wire than in memory.
  if (bytes.size() != length) return std::string(kMalformed);
  // A write of length 0 is answered with OK whatever the address: debuggers send an empty 'X' to
  // find out whether binary writes are supported.
  if (length > 0 && !target_.write_memory(address, bytes.data(), bytes.size())) return std::string(kNoAccess);
  return "OK";
}

std::string Session::point(std::string_view args, bool insert) {
  // "TYPE,ADDR,KIND" (conditions after a ';' are not offered, so not sent).
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos) return std::string(kMalformed);
  const auto type = parse_hex32(args.substr(0, comma));
  std::uint32_t address = 0, size = 0;
  std::string_view rest = args.substr(comma + 1);
  rest = rest.substr(0, rest.find(';'));
  if (!type || !address_length(rest, address, size)) return std::string(kMalformed);
  // The protocol's types 0 to 4 are cast straight to PointKind, so the enumerators must keep those
  // values. A higher number gets the empty "not supported" reply instead of an error.
  if (*type > 4) return "";  // a kind this server does not know
  const auto kind = static_cast<PointKind>(*type);
  // For a watchpoint the third field is the number of bytes watched, and 0 would watch nothing.
  // For a breakpoint it is a kind, so 0 is let through.
  if (size == 0 && (kind == PointKind::write || kind == PointKind::read || kind == PointKind::access)) {
    return std::string(kMalformed);
  }
  const bool done = insert ? target_.insert_point(kind, address, size) : target_.remove_point(kind, address, size);
  return done ? "OK" : std::string(kNoAccess);
}

// "features:read:target.xml:OFFSET,LENGTH" and "memory-map:read::OFFSET,LENGTH".
std::string Session::transfer(std::string_view args) {
  std::string document;
  std::string_view rest;
  if (starts_with(args, "features:read:")) {
    // 14, and 17 further down, are the lengths of the prefixes just matched.
    rest = args.substr(14);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::string(kMalformed);
    if (rest.substr(0, colon) != "target.xml") return "E00";
    document = target_xml();
    rest = rest.substr(colon + 1);
  } else if (starts_with(args, "memory-map:read::")) {
    document = memory_map_xml(target_.layout());
    rest = args.substr(17);
  } else {
    return "";
  }
  std::uint32_t offset = 0, length = 0;
  if (!address_length(rest, offset, length)) return std::string(kMalformed);
  // An offset at or past the end is no error: the debugger is told that there is no more.
  if (offset >= document.size()) return "l";
  // Escaped data may take up to twice its length; keep within the packet size.
  length = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(kMaxPayload / 2 - 2));
  const std::string part = document.substr(offset, length);
  // 'l' marks the last part and 'm' says that more follows. In a document of 1000 bytes, offset
  // 3c0 (960) with length 100 (256) yields the 40 bytes left; 960 + 40 reaches the end, so the
  // reply starts with 'l'.
  const bool last = offset + part.size() >= document.size();
  return (last ? "l" : "m") + escape_binary(part);
}

Action Session::v_packet(std::string_view p, std::vector<std::string>& replies) {
  auto reply = [&](std::string_view r) {
    replies.emplace_back(r);
    return Action::none;
  };
  if (p == "vCont?") return reply("vCont;c;C;s;S;t");
  if (starts_with(p, "vCont;")) {
    // The first action meant for the one thread (or for all) decides.
    std::string_view actions = p.substr(6);
    while (!actions.empty()) {
      const std::size_t semicolon = actions.find(';');
      const std::string_view action = actions.substr(0, semicolon);
      actions = semicolon == std::string_view::npos ? std::string_view{} : actions.substr(semicolon + 1);
      const std::size_t colon = action.find(':');
      // An action without a thread applies to all threads, the same as "-1".
      const std::string_view thread = colon == std::string_view::npos ? "-1" : action.substr(colon + 1);
      // Actions for other threads are passed over. "vCont;c:2;s:1" skips the first and steps; in
      // "vCont;s:1;c" the step decides and the rest is not looked at.
      if (thread != "-1" && thread != "1" && thread != "p1.-1" && thread != "p1.1" && thread != "0") continue;
      const std::string_view what = action.substr(0, colon);
      if (what == "c") return Action::resume;
      if (what == "s") return Action::step;
      if ((what.size() == 3 && (what[0] == 'C' || what[0] == 'S')) && parse_hex32(what.substr(1))) {
        return what[0] == 'C' ? Action::resume : Action::step;
      }
      if (what == "t") {
        // Stopping a halted target: it stays where it is.
        StopEvent e;
        // Signal 0 reports a halt without a cause. stop() also stores this reply, so a later '?'
        // repeats it.
        e.signal = 0;
        return reply(stop(e));
      }
      return reply(kMalformed);
    }
    // No action named the one thread, so there is nothing to do.
    return reply(kMalformed);
  }
  if (p == "vMustReplyEmpty") return reply("");
  if (starts_with(p, "vFlashErase:")) {
    std::uint32_t address = 0, length = 0;
    if (!address_length(p.substr(12), address, length)) return reply(kMalformed);
    return reply(target_.erase_flash(address, length) ? "OK" : kNoAccess);
  }
  if (starts_with(p, "vFlashWrite:")) {
    const std::string_view rest = p.substr(12);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return reply(kMalformed);
    const auto address = parse_hex32(rest.substr(0, colon));
    const auto data = unescape_binary(rest.substr(colon + 1));
    if (!address || !data) return reply(kMalformed);
    // Flash is written as each packet arrives, through the same call as ordinary memory, so
    // vFlashDone has nothing left to do. Empty data succeeds without touching the target.
    const bool done = data->empty() || target_.write_memory(*address, reinterpret_cast<const std::uint8_t*>(data->data()),
                                                            data->size());
    return reply(done ? "OK" : kNoAccess);
  }
  if (p == "vFlashDone") return reply("OK");
  if (starts_with(p, "vKill")) {
    // Unlike 'k', this form expects a reply before the target goes.
    replies.emplace_back("OK");
    return Action::kill;
  }
  return reply("");
}

Action Session::monitor(std::string_view hex, std::vector<std::string>& replies) {
  // The command line comes as hex: "7265736574" is "reset".
  const auto bytes = from_hex(hex);
  if (!bytes) {
    replies.emplace_back(kMalformed);
    return Action::none;
  }
  const MonitorReply r = target_.monitor(std::string(bytes->begin(), bytes->end()));
  // Each piece becomes an 'O' packet of console text: 2500 bytes go out as 1024, 1024 and 452.
  // Empty output sends none.
  for (std::size_t at = 0; at < r.output.size(); at += kOutputPiece) {
    replies.push_back("O" + to_hex(std::string_view(r.output).substr(at, kOutputPiece)));
  }
  // Ends the command after its output. serve() sends all of this before it passes on the action,
  // so the text of a reset reaches the debugger before the board starts again.
  replies.emplace_back("OK");
  return r.reset ? Action::reset : Action::none;
}

}  // namespace sim::gdb
