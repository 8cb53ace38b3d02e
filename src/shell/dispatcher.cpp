#include "shell/dispatcher.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "common/strict_json.h"
#include "common/text.h"
#include "shell/async_runtime.h"
#include "shell/start_log.h"

namespace vt::shell {
namespace {

using commands::ArgType;
using commands::Command;
using platform::InvokeReply;

// Input that an error repeats is cut to this many characters: a page that sends megabytes of
// name must not get them back in every refusal, on a channel it may not be reading.
constexpr std::size_t kEchoMax = 64;
// A parser's reason may quote the input around the fault; a little more room for its words.
constexpr std::size_t kReasonMax = 200;

// The first `max` characters of input that an error repeats, marked when cut.
std::string echoed(std::string_view s, std::size_t max = kEchoMax) {
  std::string head = text::head_chars(s, max);
  if (head.size() < s.size()) head += "\u2026";
  return head;
}

// A text as a debug formatter quotes it: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// The shortest text that reads back as the same double, never in exponent form, and always
// with a decimal point ("5.0", "1.5", "100000000000000000000.0").
std::string float_text(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out = ec == std::errc() ? std::string(buf, end) : std::to_string(v);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

// A whole number no greater than `max`, as a deserializer into an unsigned type reads it.
std::optional<std::string> check_unsigned(const Json& v, std::uint64_t max, std::string_view word) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= max) return std::nullopt;
    return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(word);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return std::nullopt;
    return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(word);
  }
  return invalid_type(v, word);
}

std::string state_not_managed_text(std::string_view param, std::string_view command) {
  return "state not managed for field `" + std::string(param) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// The first member of the record `key` that the payload gave twice, as the page wrote it.
std::optional<std::string> repeated_member(const std::set<std::string>& repeated, std::string_view key) {
  const std::string prefix = "/" + json::pointer_token(key) + "/";
  for (const auto& pointer : repeated) {
    if (!pointer.starts_with(prefix)) continue;
    std::string_view token = std::string_view(pointer).substr(prefix.size());
    if (token.find('/') != std::string_view::npos) continue;  // deeper than the record's own members
    std::string name;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size()) {
        name += token[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        name += token[i];
      }
    }
    return name;
  }
  return std::nullopt;
}

// A member given twice inside an argument record is an argument error of the framework, as
// a record's reader would give it; the arguments themselves are already taken.
std::optional<std::string> repeated_in_records(const Command& command, const Call& call,
                                               const std::set<std::string>& repeated) {
  if (repeated.empty() || !call.args.is_object()) return std::nullopt;
  for (const commands::Arg& a : command.args) {
    if (a.type != ArgType::Record) continue;
    auto it = call.args.find(a.key);
    if (it == call.args.end() || !it->is_object()) continue;
    if (auto member = repeated_member(repeated, a.key))
      return invalid_args_text(command.name, a.key, "duplicate field `" + echoed(*member) + "`");
  }
  return std::nullopt;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// A command's result as the page receives it.
InvokeReply reply_of(CommandResult result) {
  if (!result) return InvokeReply::error(result.error());
  Answer& a = *result;
  if (a.value.index() == 3) return InvokeReply::bytes(std::get<3>(std::move(a.value)));
  if (a.is_bytes()) return InvokeReply::bytes(std::get<1>(std::move(a.value)));
  // A text that is not UTF-8 must not make the answer fail: such bytes become U+FFFD.
  return InvokeReply::json(a.json_text());
}

// The page's one answer: whichever comes first of the handler's own and a deferred one.
struct AnswerOnce {
  platform::InvokeResponder respond;
  std::atomic<bool> deferred{false};
  std::atomic<bool> sent{false};
  void send(InvokeReply reply) {
    if (sent.exchange(true)) return;
    try {
      respond(std::move(reply));
    } catch (...) {
      // The page is gone or the answer could not be carried; nothing is left to tell.
    }
  }
};

// Builds the call from the invoke, takes the arguments and runs the handler. Nothing when the
// handler deferred its answer.
std::optional<InvokeReply> answer(const Command& cmd, const Handler& handler, bool streamed, platform::Invoke inv,
                                  StateRegistry& registry, const std::shared_ptr<AnswerOnce>& once) {
  Call call;
  std::set<std::string> repeated;  // members the strict reader saw twice
  call.command = std::move(inv.command);
  call.window = std::move(inv.window);
  call.size_ahead = std::move(inv.size_ahead);
  call.frame_ahead = std::move(inv.frame_ahead);
  for (auto& [name, value] : inv.headers) call.headers[text::ascii_lower(name)] = std::move(value);
  if (inv.raw) {
    call.raw = true;
    call.body = std::move(inv.body);
    if (inv.incoming && streamed) {
      call.incoming = std::move(inv.incoming);
    } else if (inv.incoming) {
      auto all = inv.incoming->take_all();
      if (!all) return InvokeReply::error(all.error());
      call.body = std::move(*all);
    }
  } else {
    const std::string_view text(reinterpret_cast<const char*>(inv.body.data()), inv.body.size());
    auto doc = json::parse_strict(text);
    if (!doc) {
      std::string why = doc.error();
      if (why.starts_with("invalid: ")) why.erase(0, 9);
      return InvokeReply::error("invalid args for command `" + call.command + "`: " + echoed(why, kReasonMax));
    }
    call.args = std::move(doc->value);
    repeated = std::move(doc->repeated);
  }
  if (auto refusal = take_arguments(cmd, call, registry)) return InvokeReply::error(std::move(*refusal));
  if (auto refusal = repeated_in_records(cmd, call, repeated)) return InvokeReply::error(std::move(*refusal));

  call.defer = [once] {
    once->deferred = true;
    return std::function<void(CommandResult)>([once](CommandResult result) {
      InvokeReply reply;
      try {
        reply = reply_of(std::move(result));
      } catch (const std::exception& e) {
        reply = InvokeReply::error(std::string("error: ") + e.what());
      }
      once->send(std::move(reply));
    });
  };
  CommandResult result = handler(call);
  if (once->deferred) return std::nullopt;
  return reply_of(std::move(result));
}

// Runs one command to its answer; nothing it throws goes further than here.
void run(const Command& cmd, const Handler& handler, bool streamed, platform::Invoke inv,
         const platform::InvokeResponder& respond, StateRegistry& registry) {
  auto once = std::make_shared<AnswerOnce>();
  once->respond = respond;
  InvokeReply reply;
  try {
    auto now = answer(cmd, handler, streamed, std::move(inv), registry, once);
    if (!now) return;  // answered later through the deferral
    reply = std::move(*now);
  } catch (const std::exception& e) {
    reply = InvokeReply::error(std::string("error: ") + e.what());
  } catch (...) {
    reply = InvokeReply::error("error: the command failed");
  }
  once->send(std::move(reply));
}

}  // namespace

Status Dispatcher::bind(std::string_view name, Handler handler) {
  const Command* cmd = commands::find(name);
  if (!cmd) return err("bind: " + std::string(name.substr(0, commands::kMaxNameLength)) + " is no command");
  if (!handler) return err("bind: " + std::string(cmd->name) + " needs a handler");
  std::lock_guard lock(mu_);
  Handler& slot = handlers_[commands::index_of(*cmd)];
  if (slot) return err("bind: " + std::string(cmd->name) + " is bound already");
  slot = std::move(handler);
  return {};
}

void Dispatcher::bind_noting(std::string_view name, Handler handler) {
  Status bound = bind(name, std::move(handler));
  if (bound) return;
  startlog::log_stage("command wiring: " + bound.error());
  std::lock_guard lock(mu_);
  faults_.push_back(bound.error());
}

std::vector<std::string> Dispatcher::wiring_faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

void Dispatcher::forget_bindings() {
  std::lock_guard lock(mu_);
  for (Handler& h : handlers_) h = nullptr;
  faults_.clear();
}

bool Dispatcher::bound(std::string_view name) const {
  const Command* cmd = commands::find(name);
  if (!cmd) return false;
  std::lock_guard lock(mu_);
  return static_cast<bool>(handlers_[commands::index_of(*cmd)]);
}

bool Dispatcher::dispatch(platform::Invoke invoke, platform::InvokeResponder respond) {
  const Command* cmd = commands::find(invoke.command);
  if (!cmd) return false;
  Handler handler;
  {
    std::lock_guard lock(mu_);
    handler = handlers_[commands::index_of(*cmd)];
  }
  const bool streamed = cmd->streamed;
  const bool in_place = cmd->in_place;
  if (!handler) {
    respond(InvokeReply::error(std::string(kNotBuiltText)));
    return true;
  }
  // The page's channel runs what it carries on its own thread: only commands that never wait.
  if (invoke.lane && !in_place) {
    respond(InvokeReply::error("not_allowed: " + std::string(cmd->name) + " cannot take the page's channel"));
    return true;
  }
  if (cmd->kind == commands::Kind::Sync || in_place) {
    run(*cmd, handler, streamed, std::move(invoke), respond, registry_);
    return true;
  }
  try {
    async_rt::spawn_task([cmd, handler = std::move(handler), streamed, invoke = std::move(invoke), respond,
                          &registry = registry_]() mutable {
      run(*cmd, handler, streamed, std::move(invoke), respond, registry);
    });
  } catch (const std::exception& e) {
    respond(InvokeReply::error(std::string("error: ") + e.what()));
  }
  return true;
}

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher(states());
  return *d;
}

void bind_command(std::string_view name, Handler handler) { dispatcher().bind_noting(name, std::move(handler)); }

bool dispatch(platform::Invoke invoke, platform::InvokeResponder respond) {
  return dispatcher().dispatch(std::move(invoke), std::move(respond));
}

std::string not_found_text(std::string_view name) { return "command " + echoed(name) + " not found"; }

std::optional<std::string> take_arguments(const Command& command, const Call& call, StateRegistry& registry) {
  if (command.caller && call.window.empty())
    return "command " + std::string(command.name) + " needs the calling window but the call came from none";
  for (const commands::StateArg& s : command.states)
    if (!registry.has_named(s.state)) return state_not_managed_text(s.param, command.name);
  for (const commands::Arg& a : command.args) {
    if (call.raw) return bytes_payload_text(command.name, a.key);
    const Json* value = nullptr;
    if (call.args.is_object()) {
      auto it = call.args.find(a.key);
      if (it != call.args.end()) value = &*it;
    }
    if (!value) {
      if (a.optional) continue;
      return missing_key_text(command.name, a.key);
    }
    if (a.optional && value->is_null()) continue;
    if (auto why = conversion_error(a.type, *value, a.record)) return invalid_args_text(command.name, a.key, *why);
  }
  return std::nullopt;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: {
      // Quoted as far as it is repeated, the mark of a cut outside the quotes.
      const auto& s = value.get_ref<const std::string&>();
      const std::string head = text::head_chars(s, kEchoMax);
      return "string " + debug_quoted(head) + (head.size() < s.size() ? "\u2026" : "");
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return "null";
}

std::optional<std::string> conversion_error(ArgType type, const Json& value, std::string_view record) {
  switch (type) {
    case ArgType::Text:
      if (value.is_string()) return std::nullopt;
      return invalid_type(value, "a string");
    case ArgType::Bool:
      if (value.is_boolean()) return std::nullopt;
      return invalid_type(value, "a boolean");
    case ArgType::U16: return check_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16");
    case ArgType::U32: return check_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    case ArgType::U64: return check_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
    case ArgType::Number:
      if (value.is_number()) return std::nullopt;
      return invalid_type(value, "f64");
    case ArgType::List:
      if (value.is_array()) return std::nullopt;
      return invalid_type(value, "a sequence");
    case ArgType::ByteList:
      if (!value.is_array()) return invalid_type(value, "a sequence");
      for (const Json& e : value)
        if (auto why = check_unsigned(e, 255, "u8")) return why;
      return std::nullopt;
    case ArgType::TextList:
      if (!value.is_array()) return invalid_type(value, "a sequence");
      for (const Json& e : value)
        if (!e.is_string()) return invalid_type(e, "a string");
      return std::nullopt;
    case ArgType::Record:
      if (value.is_object() || value.is_array()) return std::nullopt;
      return invalid_type(value, "struct " + std::string(record));
    case ArgType::Any: return std::nullopt;
  }
  return std::nullopt;
}

const Json* member(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace vt::shell
