#pragma once
// The part of a hosted session's server loop that touches the session or the keys, without any
// I/O: the loop carries each event here with its clock and sends the outputs on the connections'
// queues, in order. One host per session; it is confined to the loop's thread, so nothing in it
// is locked (a checked build asserts that every call comes from the first caller's thread, or from
// a thread holding a lease).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "live/msg/envelope.h"
#include "live/session/frames.h"
#include "live/session/random.h"
#include "live/session/session.h"

namespace vt::live {

// One item for one connection's queue.
struct ConnOut {
  enum class Kind : std::uint8_t { frame, close };
  Kind kind = Kind::frame;
  Bytes bytes;         // frame: one binary message
  std::string reason;  // close: the reason to close with

  static ConnOut frame(Bytes b) { return {Kind::frame, std::move(b), {}}; }
  static ConnOut close(std::string r) { return {Kind::close, {}, std::move(r)}; }
  friend bool operator==(const ConnOut&, const ConnOut&) = default;
};

struct HostOutput {
  std::uint64_t conn = 0;
  ConnOut item;
};
using HostOutputs = std::vector<HostOutput>;

class SessionHost {
 public:
  // Lends the host to the calling thread while it lasts; its maker keeps every other thread off
  // the host meanwhile (the loop's lock).
  class Lease {
   public:
    explicit Lease(SessionHost& host);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
#ifndef NDEBUG
    SessionHost& host_;
    std::optional<std::thread::id> was_;
#endif
  };

  SessionHost(SessionConfig config, RandomFill random);
  // A host for a session made elsewhere (one started from an exported state).
  explicit SessionHost(Session session);

  // A connection opened: its record (no keys yet) and its peer. Replaces a record of that id.
  void open(std::uint64_t conn, std::string via, bool local, std::uint64_t now);
  // One binary message of a connection (a LAN or relay frame, or a page's send batch item).
  void handle_frame(std::uint64_t conn, std::span<const std::uint8_t> bytes, std::uint64_t now, HostOutputs& out);
  // A connection ended on its own; nothing is sent to it.
  void closed(std::uint64_t conn, std::uint64_t now, HostOutputs& out);
  // A notice for the hosts (the relay client's).
  void inject(const Envelope& message, HostOutputs& out);
  // One tick of the loop's clock.
  void tick(std::uint64_t now, HostOutputs& out);

  // Carries out a step's actions in order: messages encoded (and sealed once the connection is
  // keyed), closes, keys and rekeys.
  void execute_actions(Actions& actions, HostOutputs& out);

  // The exported state, as the loop answers an export request between two steps.
  Value export_state() const;

  const Session& session() const { return session_; }
  Session& session() { return session_; }
  bool has_record(std::uint64_t conn) const { return conns_.contains(conn); }
  bool keyed(std::uint64_t conn) const;

 private:
  struct ConnRecord {
    std::optional<KeyState> keys;
    bool local = false;
  };
  void close_after_error(std::uint64_t conn, std::string reason, std::uint64_t now, HostOutputs& out);
  void confined() const;

  Session session_;
  std::map<std::uint64_t, ConnRecord> conns_;
#ifndef NDEBUG
  mutable std::optional<std::thread::id> owner_;
#endif
};

}  // namespace vt::live
