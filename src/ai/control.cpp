/*
 * Runs the life of the local MCP server and carries its messages to the hub page and back. A
 * forwarded message gets a numbered reply slot; the page's answer, a missing window or a drop
 * takes that slot out, and whoever takes it is the one who may deliver. Messages go by a direct
 * page call when one is set, with a script as the other way. The server is guarded by server_mu
 * and the token by token_mu; where both are held, server_mu is taken first. While the server runs,
 * a connect file tells clients its address and token.
 */
#include "ai/control.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ai/control_pipeline.h"
#include "ai/control_server.h"
#include "common/random_bytes.h"
#include "files/atomic_write.h"
#include "common/strict_json.h"
#include "platform/folders.h"
#include "platform/library_gate.h"
#include "shell/async_runtime.h"
#include "shell/dispatcher.h"
#include "shell/invoke_handler.h"
#include "shell/windows.h"

namespace vt::ai {

namespace fs = std::filesystem;

namespace {

std::string server_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

// Makes the missing folders of `dir` with mode 0700; folders already there are left as they are.
void make_private_dirs(const fs::path& dir) {
  // Walks up from `dir` to the first entry that exists. symlink_status does not follow links, so a
  // dangling link counts as existing and ends the walk.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the loop might not end.
    if (p == p.parent_path()) break;
  }
  // Collected deepest first and therefore made in reverse, parents before children. Failures are
  // not reported here; writing the file would then fail too.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
}

// The first function refers to the Control, which must outlive its use by the server. The second
// shares ownership of the slots alone and drops an answer no longer wanted.
HubLink hub_link(Control& control) {
  return HubLink{
      [&control](const Json& message, const std::string& key, std::function<void(HubResult)> done) {
        return forward_to_hub(control, message, key, std::move(done));
      },
      [slots = control.reply_slots](std::uint64_t id) { slots->take(id); },
  };
}

Status gate(const shell::Suite& suite, const std::string& caller) { return shell::hub_gate(caller, suite.suite); }

constexpr const char* kHubHook = "__vtDesktopControl";
constexpr const char* kReplyCommand = "vt_control_reply";

// The message as the page receives it: JSON text, the pipeline's own parse written out again,
// so the page sees exactly what was checked.
std::string message_text(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }
// Quotes and escapes text for use inside a script. Invalid UTF-8 is replaced, as dump would
// otherwise throw.
std::string json_string(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// If the page has not set up its hook, the script itself invokes vt_control_reply with missing set
// to true, so the waiting client gets an error at once.
std::string script_of(std::uint64_t id, const std::string& text, const std::string& key) {
  std::string n = std::to_string(id);
  return "window.__vtDesktopControl?window.__vtDesktopControl(" + n + "," + json_string(text) + ",{id:" +
         json_string(key) + "}):window.__vtIpc.invoke(\"vt_control_reply\",{id:" + n + ",answer:null,missing:true})";
}

// The same three arguments as the script's call: the slot id, the message, and the session
// object. The list is read as JSON, where a "__proto__" member is an own key like any other, so
// the message goes in as it is rather than as text the page would parse again.
std::string call_args_of(std::uint64_t id, const std::string& text, const std::string& key) {
  // For id 7, message {"a":1} and key "s1" this gives [7,{"a":1},{"id":"s1"}].
  return "[" + std::to_string(id) + "," + text + ",{\"id\":" + json_string(key) + "}]";
}

// vt_control_reply's work once its caller and arguments are known.
void reply_slot(ReplySlots& slots, std::uint64_t id, const Json& answer, bool missing) {
  auto slot = slots.take(id);
  // The slot was already answered or dropped, or the id never existed: a late or repeated reply
  // does nothing.
  if (!slot) return;
  if (missing) {
    // Answered with the message's own id: a client cannot match an answer whose id is null.
    slot->deliver(HubResult::of(rpc_error(slot->message_id, -32603, "Brevan's hub is not listening")));
  } else if (answer.is_null()) {
    // A null answer is delivered as a result of its own kind, apart from an answer with content.
    slot->deliver(HubResult::null());
  } else {
    slot->deliver(HubResult::of(answer));
  }
}

}  // namespace

// Looks up and removes in one step under the lock, so when a reply and a drop race for an id, just
// one gets the slot. The slot is moved out, which lets the caller run deliver without holding the
// lock.
std::optional<ReplySlots::Slot> ReplySlots::take(std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = slots.find(id);
  if (it == slots.end()) return std::nullopt;
  Slot s = std::move(it->second);
  slots.erase(it);
  return s;
}

std::size_t ReplySlots::size() {
  std::lock_guard lock(mu);
  return slots.size();
}

// Runs a script in the main window and reports whether it was handed over. True means eval was
// called, not that the page answered. The host is held by reference and must outlive the runner.
HubRunner hub_runner(shell::WindowHost& host) {
  return [&host](std::string script, std::function<void(bool)> done) {
    async_rt::spawn_task([&host, script = std::move(script), done = std::move(done)] {
      bool ran = false;
      bool posted = host.on_main([&] {
        if (!host.exists("main")) return;
        host.eval("main", script);
        ran = true;
      });
      // False when the window does not exist or on_main reports that the work was not done.
      done(posted && ran);
    });
  };
}

HubCaller hub_caller(shell::WindowHost& host) {
  return [&host](platform::PageCall call, std::function<void(platform::PageAnswer)> done) {
    host.call_page("main", std::move(call), std::move(done));
  };
}

Control::Control() : hub(hub_runner(shell::app_host())), page(hub_caller(shell::app_host())) {}

Control::~Control() {
  std::shared_ptr<ControlServer> s;
  {
    std::lock_guard lock(server_mu);
    // The server is taken out under the lock but halted after it is released, so a command waiting
    // for server_mu is not held up by the shutdown.
    s = std::move(server);
  }
  if (s) s->halt();
}

// Unlike the destructor, this also waits for the server's threads. They are joined after halt,
// which has to tell them to end first.
void stop_control(Control& control) {
  std::shared_ptr<ControlServer> s;
  {
    std::lock_guard lock(control.server_mu);
    s = std::move(control.server);
  }
  if (s) s->halt();
  join_control_server_threads();
}

// Encodes 32 random bytes as URL-safe base64 without padding. 256 bits make 42 characters of 6
// bits with 4 bits left over, so a token is 43 characters long.
std::string new_control_token() {
  unsigned char raw[32];
  random_bytes(raw, sizeof raw);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    // At most 12 bits are waiting at a time, so older bits shifted out of the top of `acc` were
    // already used.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The 4 bits left are moved up by 2, filling the last character's low bits with zeros.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::optional<fs::path> connect_file_path() {
  // Only an absolute path is taken from the variable; a relative one would depend on the current
  // folder.
  if (const char* env = std::getenv("VELTRANE_CONNECT_FILE"); env && env[0] == '/') return fs::path(env);
  auto config = platform::config_home();
  if (!config) return std::nullopt;
  return *config / "Veltrane Brevan" / "connect.json";
}

std::string connect_file_text(const std::string& url, const std::string& token, long long pid,
                              std::int64_t started_at_ms) {
  Json j = Json::object();
  j["pid"] = pid;
  // A clock set before 1970 gives a negative time, which is written as 0.
  j["startedAt"] = started_at_ms < 0 ? 0 : started_at_ms;
  j["token"] = token;
  j["url"] = url;
  return j.dump();
}

// Best effort: without a config folder, or when the write fails, the server runs on without the
// file.
void write_connect_file(const std::string& url, const std::string& token) {
  auto path = connect_file_path();
  if (!path) return;
  make_private_dirs(path->parent_path());
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  auto text = connect_file_text(url, token, static_cast<long long>(::getpid()), now.count());
  // The token is a secret: the file is 0600 from the temporary's creation, and a link planted
  // at its place is replaced, never followed.
  (void)files::atomic_write_private(*path, text);
}

// Built from a live server, so "running" is true by definition. The token is part of the answer,
// so callers must have passed the gate.
shell::OrderedJson control_server_info(const ControlServer& server) {
  shell::OrderedJson j = shell::OrderedJson::object();
  j["port"] = server.port();
  j["running"] = true;
  j["token"] = server.token();
  j["url"] = server_url(server.port());
  return j;
}

std::string hub_script(std::uint64_t id, const Json& message, const std::string& key) {
  // The message goes over as JSON text in a string, which the page parses: written as an
  // object literal, a "__proto__" member would set the prototype instead of being a key, and
  // the page would read names the pipeline never saw.
  return script_of(id, message_text(message), key);
}

void page_reply(ReplySlots& slots, const std::string& window, const std::string& text) {
  // As the dispatcher takes vt_control_reply's body: the limit, the strict reader, then each
  // declared argument.
  if (window.empty() || text.size() > shell::body_limit(kReplyCommand, false).max) return;
  // A reply that fails one of these checks is dropped without a word and its slot stays, as if the
  // page had not answered.
  auto doc = json::parse_strict(text);
  if (!doc || !doc->value.is_object()) return;
  const Json& args = doc->value;
  auto id = args.find("id");
  auto answer = args.find("answer");
  if (id == args.end() || shell::conversion_error(shell::commands::ArgType::U64, *id)) return;
  // "answer" must be there, though it may be null; an absent or null "missing" counts as false.
  if (answer == args.end()) return;
  bool missing = false;
  if (auto m = args.find("missing"); m != args.end() && !m->is_null()) {
    if (!m->is_boolean()) return;
    missing = m->get<bool>();
  }
  if (window != "main") return;  // "not_allowed: only the hub"
  reply_slot(slots, id->get<std::uint64_t>(), *answer, missing);
}

// Sends one message to the hub page and returns its slot id, with which the caller can drop the
// wait. `done` gets the result later, perhaps on another thread and perhaps before this function
// returns.
std::uint64_t forward_to_hub(Control& control, const Json& message, const std::string& key,
                             std::function<void(HubResult)> done) {
  auto slots = control.reply_slots;
  // The atomic step gives calls running at the same time different ids.
  std::uint64_t id = slots->next_id.fetch_add(1) + 1;
  // Kept for the error sent when the hub is not listening; a message without an id gets null.
  Json message_id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
  {
    std::lock_guard lock(slots->mu);
    // Stored before anything is sent, or a quick answer would find no slot and be lost.
    slots->slots[id] = ReplySlots::Slot{std::move(done), std::move(message_id)};
  }
  // Captures the hub function and the slots by value, so a callback that comes late does not reach
  // into the Control.
  auto by_script = [hub = control.hub, slots, id](std::string script) {
    hub(std::move(script), [slots, id](bool ran) {
      if (ran) return;
      // No hub window: answered at once, and no slot is left behind.
      if (auto slot = slots->take(id)) slot->deliver(HubResult::none());
    });
  };
  if (!control.page) {
    by_script(hub_script(id, message, key));
    return id;
  }
  std::string text = message_text(message);
  platform::PageCall call{kHubHook, call_args_of(id, text, key)};
  control.page(std::move(call),
               [slots, id, by_script, text = std::move(text), key](platform::PageAnswer a) {
                 switch (a.kind) {
                   case platform::PageAnswer::Kind::Answered: return page_reply(*slots, a.window, a.text);
                   case platform::PageAnswer::Kind::NoWindow:
                     if (auto slot = slots->take(id)) slot->deliver(HubResult::none());
                     return;
                   // The page did not take the direct call, so the same id and text go out as a
                   // script and the slot is still waiting for it.
                   case platform::PageAnswer::Kind::NotTaken: return by_script(script_of(id, text, key));
                   // The slot is left in place until it is dropped.
                   case platform::PageAnswer::Kind::Gone: return;  // as a page that never answers
                 }
               });
  return id;
}

void drop_reply_slot(Control& control, std::uint64_t id) { control.reply_slots->take(id); }

// Starting twice is harmless: a running server's details are returned as they are. server_mu is
// held throughout, so two starts at once cannot make two servers.
CommandResult vt_control_start(Control& control, const shell::Suite& suite, const std::string& caller) {
  if (auto st = gate(suite, caller); !st) return std::move(st).take_error();
  // The token is compared through it.
  if (auto ready = platform::need_library(platform::kCryptoLibrary, "the MCP server"); !ready)
    return err("error: " + ready.error());
  std::lock_guard lock(control.server_mu);
  if (control.server) return shell::Answer(control_server_info(*control.server));
  std::string token;
  {
    std::lock_guard tl(control.token_mu);
    // A token from an earlier run is used again, so clients keep working after a stop and start.
    token = control.token.value_or("");
  }
  auto started = ControlServer::start(control.first_port, control.port_count, token.empty() ? "" : token,
                                      control.limits, hub_link(control));
  if (!started) return std::move(started).take_error();
  auto server = std::move(*started);
  if (token.empty()) {
    std::lock_guard tl(control.token_mu);
    // Made only once the server has started, so a failed start leaves no token behind. It is
    // checked again because vt_control_new_token may have set one since the first look.
    if (!control.token) control.token = new_control_token();
    server->set_token(*control.token);
  }
  // Read after the token is settled, so the answer and the connect file carry the final one.
  auto info = control_server_info(*server);
  write_connect_file(info["url"].get<std::string>(), info["token"].get<std::string>());
  control.server = std::move(server);
  return shell::Answer(std::move(info));
}

// Stopping a stopped server answers null and does nothing. The token stays in the Control for the
// next start, while sessions end and the connect file is removed so that clients do not find an
// address nobody serves.
CommandResult vt_control_stop(Control& control, const shell::Suite& suite, const std::string& caller) {
  if (auto st = gate(suite, caller); !st) return std::move(st).take_error();
  std::lock_guard lock(control.server_mu);
  if (!control.server) return shell::Answer(Json(nullptr));
  auto server = std::move(control.server);
  control.server.reset();
  server->stop();
  server->clear_sessions();
  if (auto path = connect_file_path()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
  return shell::Answer(Json(nullptr));
}

CommandResult vt_control_server(Control& control, const shell::Suite& suite, const std::string& caller) {
  if (auto st = gate(suite, caller); !st) return std::move(st).take_error();
  std::lock_guard lock(control.server_mu);
  if (!control.server) return shell::Answer(Json{{"running", false}});
  return shell::Answer(control_server_info(*control.server));
}

// Works without a server too: the token is stored and the next start uses it. With one running,
// the new token is set, old sessions are cleared and the connect file is rewritten.
CommandResult vt_control_new_token(Control& control, const shell::Suite& suite, const std::string& caller) {
  if (auto st = gate(suite, caller); !st) return std::move(st).take_error();
  std::string token = new_control_token();
  {
    std::lock_guard tl(control.token_mu);
    control.token = token;
  }
  // token_mu is released by now. Holding it here would reverse the order vt_control_start uses and
  // could deadlock.
  std::lock_guard lock(control.server_mu);
  if (control.server) {
    control.server->set_token(token);
    control.server->clear_sessions();
    write_connect_file(server_url(control.server->port()), token);
  }
  return shell::Answer(Json(token));
}

CommandResult vt_control_drop_session(Control& control, const shell::Suite& suite, const std::string& caller,
                                      const std::string& id) {
  if (auto st = gate(suite, caller); !st) return std::move(st).take_error();
  std::lock_guard lock(control.server_mu);
  // False without a server, as there is no session to drop.
  if (!control.server) return shell::Answer(Json(false));
  return shell::Answer(Json(control.server->drop_session(id)));
}

// The page's reply when it comes as a command. An id that is no longer waiting still answers null,
// so a late reply is no error for the page.
CommandResult vt_control_reply(Control& control, const std::string& caller, std::uint64_t id, const Json& answer,
                               bool missing) {
  if (caller != "main") return err("not_allowed: only the hub");
  reply_slot(*control.reply_slots, id, answer, missing);
  return shell::Answer(Json(nullptr));
}

}  // namespace vt::ai
