#pragma once
// One hosted live session: its records (peers, clients, join codes, holds, locks) and the steps
// that change them. Every step takes the time and appends the actions it asks of the server to a
// list; nothing here does I/O, reads a clock or locks anything, because only the session's own
// loop thread ever touches it.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "live/msg/envelope.h"
#include "live/msg/value.h"
#include "live/session/frames.h"
#include "live/session/pairing.h"
#include "live/session/random.h"

namespace vt::live {

struct SessionConfig {
  std::string app;                  // empty: any app may join
  std::uint64_t people_limit = 20;  // the starting people limit
  std::uint64_t log_limit = 10000;  // most edit-log entries kept
  std::uint32_t schema = 1;
};

enum class Role : std::uint8_t { host = 0, editor = 1, viewer = 2, assistant = 3, replica = 4, unknown = 255 };
enum class ClientState : std::uint8_t { waiting = 0, joined = 1, gone = 2 };

Role parse_role(std::string_view word);
std::string_view role_word(Role r);  // the word sent in messages; empty for unknown

// What the session asks the server to do, in order.
struct SessionAction {
  enum class Kind : std::uint8_t { message, close_conn, install_keys, rekey };
  Kind kind = Kind::message;
  std::uint64_t conn = 0;
  Envelope message;    // message
  std::string reason;  // close_conn
  KeyState keys;       // install_keys
};
using Actions = std::vector<SessionAction>;

// One open connection.
struct Peer {
  std::string via;  // "local", "lan" or "relay"
  std::string kid;  // the code it paired with
  std::string aud;
  Bytes ticket;
  std::optional<std::string> pake_kid;  // the pairing under way
  std::optional<Pairing> pairing;       // between the two "pake" messages
  std::uint64_t pairing_at = 0;
  std::optional<std::uint32_t> client;
  std::uint64_t opened_at = 0;
  std::uint32_t owner = 0;  // the person whose assistant key it paired with
  bool local = false;
  bool trusted = false;
  bool encrypted = false;
};

// A kept refusal of an edit, sent again on a resume.
struct Refusal {
  std::uint64_t n = 0;
  Value body;
};

struct Client {
  std::optional<std::uint64_t> conn;
  std::string name;
  std::string device;
  std::string via;
  std::string kid;
  std::string assertion;
  std::string aud;
  Bytes ticket;
  std::string prefix;
  std::string token;  // resume token; empty once the client may not come back
  std::deque<Envelope> edits;
  std::string hash;
  std::deque<Refusal> refusals;
  Value proof;
  Value picture;
  Value presence;
  std::uint64_t last_heard = 0;
  std::uint64_t gone_at = 0;
  std::uint64_t last_n = 0;
  double budget = 100.0;
  std::uint64_t budget_at = 0;
  std::uint32_t id = 0;
  std::uint32_t of = 0;  // for an assistant, the person it works for
  bool presence_dirty = false;
  bool flood_warned = false;
  ClientState state = ClientState::waiting;
  Role role = Role::unknown;
};

enum class CodeKind : std::uint8_t { invite, room_key, ticket, assistant_key };

struct JoinCode {
  Bytes secret;
  Bytes context;
  CodeKind kind = CodeKind::invite;
  std::string text;         // invite: the code as shown ("7K-4MQ2P")
  std::uint32_t owner = 0;  // assistant key: the person it is for
  std::uint64_t ttl = 0;
  std::uint64_t expires = 0;
  std::uint32_t tries = 0;
  bool one_time = false;
};

// A committed edit as the log keeps it: its q and the "commit" sent for it.
struct LogEntry {
  std::uint64_t q = 0;
  Envelope commit;
};

// One item of an edit's "touched" list.
struct TouchedEntry {
  std::string k;
  std::optional<std::string> f;  // the property, for mode "p"
  std::optional<std::uint64_t> r;  // the revision the editor saw
  std::string m = "s";  // the mode: one character
  bool g = false;       // a read guarded against holds
};

// An edit paced into the validation queue.
struct PendingEdit {
  std::string label;
  std::vector<TouchedEntry> touched;
  Value ops;
  std::uint64_t n = 0;
  std::uint32_t client = 0;
};

struct KeyRev {
  std::uint64_t rev = 0;  // q of the key's last change of any kind
  std::uint32_t changer = 0;
  bool deleted = false;
};

struct PropRev {
  std::uint64_t rev = 0;
  std::uint32_t changer = 0;
};

// Parses one "touched" item; nothing when it is not a map with a text "k".
std::optional<TouchedEntry> parse_touched(const Value& item);
// The pending edit of an "edit" message from client `c`.
PendingEdit pending_edit(const Envelope& m, std::uint32_t c);

inline constexpr std::uint64_t kNeverExpires = (std::uint64_t{1} << 62) - 1;
// How long a hold lasts, in ms, unless renewed.
inline constexpr std::uint64_t kHoldLease = 30000;
// The piece size of a snapshot's and a hand-over's data.
inline constexpr std::size_t kStateChunk = 262144;
inline constexpr std::uint64_t kMaxPeopleLimit = 1000000;

class Session {
 public:
  // The session id is 16 hex characters from 8 bytes of `random`, which also feeds every later
  // token, code and SPAKE2 scalar of this session.
  Session(SessionConfig config, RandomFill random);

  // A connection opened (the server's record is its own business).
  void open_peer(std::uint64_t conn, std::string via, bool local, std::uint64_t now);
  // A decoded message from `conn`.
  void handle_message(std::uint64_t conn, Envelope message, std::uint64_t now, Actions& out);
  // A connection ended without the session asking for it.
  void connection_closed(std::uint64_t conn, std::uint64_t now, Actions& out);
  // A copy of `message` to every joined, connected host.
  void send_to_hosts(const Envelope& message, Actions& out) const;
  // One tick of the loop's clock: presence, pings, silence, handshakes, codes, purges.
  void tick(std::uint64_t now, Actions& out);

  // Pairing and codes.
  // Makes an invite and tells the hosts; false when every tag is taken (nothing made or sent).
  bool new_join_code(bool one_time, std::uint64_t ttl, const std::optional<std::string>& replaces,
                     std::uint64_t now, Actions& out);
  void wrong_try(const std::string& kid, std::uint64_t now, Actions& out);
  void ensure_ticket_code(std::uint32_t c);
  void send_carried_codes(Actions& out);

  // Admission.
  void remove_client(std::uint32_t c, std::uint64_t now, bool removed, Actions& out);
  void forget_client(std::uint32_t c, std::uint64_t now, Actions& out);
  void rekey_all(Actions& out) const;
  void admit_client(std::uint32_t c, Actions& out);
  std::uint64_t people_count() const;

  // Host acts.
  void end_session(std::string_view reason, Actions& out);

  // Edit pipeline.
  // Moves client `c`'s queued edits into the validation queue as far as its budget allows.
  void edit_pacing(std::uint32_t c, std::uint64_t now);
  // Checks and commits queued edits, or hands the next one to the replica.
  void validation_step(Actions& out);
  void commit_edit(const PendingEdit& e, Actions& out);
  void refuse_edit(std::uint64_t n, std::uint32_t author, std::string reason, std::optional<std::uint32_t> by,
                   Actions& out);
  static Envelope holds_message(Value::Map set, Value::Array clear);
  // The session as one value that a new session can be started from. With a hand-over target,
  // that client becomes the host and every other host an editor.
  Value export_state(std::optional<std::uint32_t> target = std::nullopt) const;
  // A session from an exported value; the error is the first failed check's text.
  static Result<Session> import_state(const Value& state, SessionConfig config, RandomFill random);

  // Snapshots: serves the waiting joiners one request at a time.
  void serve_snapshots(Actions& out);

  // The records, readable by the server loop, the export and the tests.
  const std::string& session_id() const { return session_id_; }
  const SessionConfig& config() const { return config_; }
  const std::map<std::uint64_t, Peer>& peers() const { return peers_; }
  const std::map<std::uint32_t, Client>& clients() const { return clients_; }
  const std::map<std::string, JoinCode>& codes() const { return codes_; }
  const std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& holds() const { return holds_; }
  const std::set<std::string>& locks() const { return locks_; }
  const std::deque<std::uint32_t>& snapshot_queue() const { return snapshot_queue_; }
  std::uint64_t people_limit() const { return people_limit_; }
  bool ended() const { return ended_; }
  std::uint64_t seq() const { return seq_; }
  const std::map<std::string, KeyRev>& key_table() const { return key_table_; }
  const std::map<std::string, PropRev>& prop_table() const { return prop_table_; }
  const std::map<std::string, std::uint64_t>& value_revs() const { return value_revs_; }
  const std::deque<LogEntry>& log() const { return log_; }
  const std::deque<PendingEdit>& validation_queue() const { return validation_queue_; }
  const std::optional<PendingEdit>& validating() const { return validating_; }
  std::optional<std::uint32_t> snapshot_for() const { return snapshot_for_; }
  std::uint64_t saved_q() const { return saved_q_; }
  // None 0, offered 1, moved 2; while not none, nothing is checked or committed.
  std::uint32_t handover_state() const { return handover_state_; }
  std::uint32_t handover_to() const { return handover_to_; }
  const std::string& saved_hash() const { return saved_hash_; }
  const Peer* peer(std::uint64_t conn) const;
  const Client* client(std::uint32_t c) const;

  // Checks the record invariants; the error names the first broken one. For tests and fuzzing.
  Status check_invariants() const;

  // Carried-over invite tags and the save point, as an imported state sets them.
  void set_carried_tags(std::vector<std::string> tags) { carried_tags_ = std::move(tags); }
  void set_saved(std::uint64_t q, std::string hash) { saved_q_ = q, saved_hash_ = std::move(hash); }
  void put_code(std::string kid, JoinCode code) { store_code(std::move(kid), std::move(code)); }

 private:
  friend struct SessionProbe;  // tests break the invariants on purpose through it

  using HoldMap = std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>;
  // Holds and codes change only through these, so the expiry indexes stay true.
  void put_hold(const std::string& key, std::uint32_t c, std::uint64_t end);
  HoldMap::iterator drop_hold(HoldMap::iterator it);
  void store_code(std::string kid, JoinCode code);
  void expire_codes(Actions& out);

  Peer* find_peer(std::uint64_t conn);
  Client* find_client(std::uint32_t c);
  // The client of a peer, or null when it has none or names a missing one.
  Client* client_of(const Peer& p);
  void send(std::uint64_t conn, Envelope message, Actions& out) const;
  void close(std::uint64_t conn, std::string reason, Actions& out) const;
  void broadcast(const Envelope& message, std::optional<std::uint32_t> skip, Actions& out) const;
  void send_to_client(std::uint32_t c, Envelope message, Actions& out) const;
  std::string random_token(std::size_t n) const;
  Bytes random_bytes(std::size_t n) const;

  void dispatch(Client& c, std::uint64_t conn, Envelope& m, Actions& out);
  // Edits, holds, locks, validation, saves, snapshots and the hand-over.
  void pipeline_message(Client& c, std::uint64_t conn, const Envelope& m, Actions& out);
  void handle_edit(Client& c, std::uint64_t conn, const Envelope& m, Actions& out);
  // The first failed check of `e`: its reason and by.
  std::optional<std::pair<std::string, std::optional<std::uint32_t>>> check_edit(const PendingEdit& e) const;
  void handle_valid(const Envelope& m, Actions& out);
  void handle_hold(const Client& c, const Envelope& m, Actions& out);
  void handle_release(const Client& c, const Envelope& m, Actions& out);
  void handle_lock(bool lock, const Envelope& m, Actions& out);
  void expire_holds(Actions& out);
  void handle_save(const Envelope& m, Actions& out);
  void handle_snap(const Envelope& m, Actions& out);
  void handle_handover(const Client& h, const Envelope& m, Actions& out);
  void handle_moved(const Client& s, const Envelope& m, Actions& out);

  void pake(std::uint64_t conn, Peer& p, const Envelope& m, Actions& out);
  void pake_first(std::uint64_t conn, const Envelope& m, Actions& out);
  void pake_confirm(std::uint64_t conn, Peer& p, const Envelope& m, Actions& out);
  void handle_invite(const Envelope& m, Actions& out);
  void handle_uninvite(const Envelope& m, Actions& out);
  void handle_key(const Envelope& m);
  Envelope code_message(const std::string& tag, const JoinCode& code, std::uint64_t expires_in) const;

  void handle_hello(std::uint64_t conn, Peer& p, const Envelope& m, Actions& out);
  void hello_resume(std::uint64_t conn, Peer& p, const Value& body, Actions& out);
  void hello_new(std::uint64_t conn, Peer& p, const Value& body, Actions& out);
  std::uint32_t new_client(std::uint64_t conn, Peer& p, const Value& body, Role role);
  void welcome_message(std::uint32_t c, bool resumed, std::uint64_t q, Actions& out);
  void deny_hello(std::uint64_t conn, std::string_view reason, Actions& out);
  bool host_present() const;
  Value peer_entry(const Client& c) const;
  Value peer_notice(const Client& c) const;

  void admin_client(const Envelope& m, Actions& out);
  void handle_limit(const Envelope& m, Actions& out);
  void make_assistant_key(Client& a, std::uint64_t conn, Actions& out);

  SessionConfig config_;
  RandomFill random_;
  std::string session_id_;
  std::map<std::uint64_t, Peer> peers_;
  std::map<std::uint32_t, Client> clients_;
  std::map<std::string, JoinCode> codes_;
  HoldMap holds_;
  // Lease end and key of every hold, so the tick visits only the expired ones.
  std::set<std::pair<std::uint64_t, std::string>> hold_ends_;
  // Expiry and kid of codes as they were stored, soonest first. Entries of codes since removed
  // or replaced stay until their time comes (or the heap is rebuilt) and are then skipped.
  std::priority_queue<std::pair<std::uint64_t, std::string>, std::vector<std::pair<std::uint64_t, std::string>>,
                      std::greater<>>
      code_ends_;
  std::set<std::string> locks_;
  std::deque<LogEntry> log_;
  std::map<std::string, KeyRev> key_table_;
  std::map<std::string, PropRev> prop_table_;  // key, NUL, field
  std::map<std::string, std::uint64_t> value_revs_;
  std::deque<PendingEdit> validation_queue_;
  std::optional<PendingEdit> validating_;
  std::uint64_t seq_ = 0;
  std::uint64_t saved_q_ = 0;
  std::string saved_hash_;
  std::deque<std::uint32_t> snapshot_queue_;
  std::optional<std::uint32_t> snapshot_for_;
  std::optional<std::uint32_t> replica_client_;
  std::uint32_t handover_state_ = 0;  // none 0, offered 1, moved 2
  std::uint32_t handover_to_ = 0;
  std::vector<std::string> carried_tags_;
  std::uint32_t next_client_ = 1;
  std::uint64_t people_limit_ = 0;
  std::uint64_t last_presence_ = 0;
  std::uint64_t last_ping_ = 0;
  std::uint64_t now_ = 0;
  bool ended_ = false;
};

// Body helpers: a field of another type counts as absent.
const Value* body_get(const Value& body, std::string_view key);
std::optional<std::string_view> body_str(const Value& body, std::string_view key);
std::optional<std::uint64_t> body_u64(const Value& body, std::string_view key);
std::optional<bool> body_bool(const Value& body, std::string_view key);
std::optional<std::span<const std::uint8_t>> body_bin(const Value& body, std::string_view key);
std::vector<Value> body_array(const Value& body, std::string_view key);
Envelope new_message(std::string type);
Value map_body(std::vector<std::pair<std::string, Value>> pairs);

// The part of starting a session from exported bytes that needs no server: the bytes read as
// one value (later bytes ignored), the app checked against the window's, and the schema the new
// session runs with (the state's, low 32 bits, else 1). Errors are the command's answers.
struct StartState {
  Value state;
  std::uint32_t schema = 1;
};
Result<StartState> read_start_state(std::span<const std::uint8_t> bytes, std::string_view app);

// The "handover" messages that carry `state` from host `from`: 262 144-byte chunks, the first
// with the full length and the relay flag.
std::vector<Envelope> handover_chunks(std::uint32_t from, std::span<const std::uint8_t> state, bool relay);

// The client id in base 23 ("b" for 1, "ba" for 23).
std::string client_prefix(std::uint32_t id);

}  // namespace vt::live
