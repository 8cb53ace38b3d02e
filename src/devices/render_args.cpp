/*
 * Turns the JSON arguments of three render commands into C++ values. Each reader fetches its
 * members through one helper, which checks presence and type first, and passes the first refusal
 * on unchanged.
 */
#include "devices/render_args.h"

#include "shell/dispatcher.h"

namespace vt::devices {
namespace {

using shell::commands::ArgType;

// A member of the record, checked against its type; none when absent (or null, if optional).
Result<const shell::Json*> member_of(const shell::Json& args, const char* command, const char* record, const char* key,
                                     ArgType type, bool optional) {
  auto refuse = [&](const std::string& why) { return err(shell::invalid_args_text(command, "args", why)); };
  if (!args.is_object()) return refuse("invalid type: " + shell::describe_json(args) + ", expected struct " + record);
  auto it = args.find(key);
  // Null counts as absent only for an optional member; for a required one it goes on to the type
  // check.
  if (it == args.end() || (optional && it->is_null())) {
    // A success holding a null pointer, which is not the same as an error: callers test the result
    // first, then the pointer.
    if (optional) return static_cast<const shell::Json*>(nullptr);
    return refuse(std::string("missing field `") + key + "`");
  }
  if (auto why = shell::conversion_error(type, *it)) return refuse(*why);
  // Points into `args`, so it is valid only while that lives; the readers copy the value out
  // before they return.
  return &*it;
}

}  // namespace

Result<std::string> read_ad_args(const shell::Json& args) {
  auto tag = member_of(args, "vt_render_advertise", "AdArgs", "tag", ArgType::Text, false);
  if (!tag) return std::move(tag).take_error();
  return (*tag)->get<std::string>();
}

Result<ConnectArgs> read_connect_args(const shell::Json& args) {
  auto host = member_of(args, "vt_render_connect", "ConnectArgs", "host", ArgType::Text, false);
  if (!host) return std::move(host).take_error();
  auto port = member_of(args, "vt_render_connect", "ConnectArgs", "port", ArgType::U16, false);
  if (!port) return std::move(port).take_error();
  // Both members have passed their type check by now, so get() is not the place where bad input is
  // refused.
  return ConnectArgs{(*host)->get<std::string>(), (*port)->get<std::uint16_t>()};
}

Result<std::optional<std::uint64_t>> read_browse_args(const shell::Json& args) {
  auto ms = member_of(args, "vt_render_browse", "BrowseArgs", "ms", ArgType::U64, true);
  if (!ms) return std::move(ms).take_error();
  if (!*ms) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>((*ms)->get<std::uint64_t>());
}

}  // namespace vt::devices
