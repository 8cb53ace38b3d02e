#pragma once
// What a command handler receives and answers. Handlers are plain functions over their state
// and arguments; the dispatcher takes the arguments and carries the answer to the page.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/incoming_bytes.h"
#include "common/result.h"
#include "common/shared_bytes.h"

namespace vt::shell {

using Json = nlohmann::json;  // answers built as maps carry sorted keys
// Records with a declared key order keep it.
using OrderedJson = nlohmann::ordered_json;

// A command's answer: a JSON value, or bytes that reach the page as an ArrayBuffer (large
// ones best in a sealed memory file, which reaches a page without a copy).
struct Answer {
  std::variant<Json, Bytes, OrderedJson, SharedBytes> value;
  Answer(Json j) : value(std::move(j)) {}                                 // NOLINT(google-explicit-constructor)
  Answer(Bytes b) : value(std::move(b)) {}                                // NOLINT(google-explicit-constructor)
  Answer(OrderedJson j) : value(std::in_place_index<2>, std::move(j)) {}  // NOLINT(google-explicit-constructor)
  Answer(SharedBytes b) : value(std::move(b)) {}                          // NOLINT(google-explicit-constructor)
  bool is_bytes() const { return value.index() == 1 || value.index() == 3; }
  // The JSON value (an ordered record comes back with sorted keys; its text keeps the order).
  Json json() const { return value.index() == 2 ? Json::parse(std::get<2>(value).dump()) : std::get<0>(value); }
  std::span<const std::uint8_t> bytes() const {
    if (value.index() == 3) return std::get<3>(value).view();
    return std::get<1>(value);
  }
  // The JSON text the page receives.
  std::string json_text() const {
    if (value.index() == 2) return std::get<2>(value).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return std::get<0>(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
};

using CommandResult = Result<Answer>;

// One invoke as a handler sees it.
struct Call {
  std::string command;
  std::string window;  // the calling window's label
  bool raw = false;    // the payload is raw bytes (in `body`); otherwise JSON (in `args`)
  Bytes body;
  // For a command bound to take it so: a raw body still arriving, in place of `body`.
  std::shared_ptr<IncomingBytes> incoming;
  Json args;           // the JSON payload (an object of named arguments, as a rule)
  std::map<std::string, std::string> headers;  // x-vt-* request headers, lower-case names
  // When set, told the length of a byte answer as soon as the handler knows it: the page then
  // makes room for the bytes while they are still being read.
  std::function<void(std::uint64_t)> size_ahead;
  // The same for an answer that is a frame (a head, then a body): told the frame's length and
  // the head's, so that the page takes the body into room of its own.
  std::function<void(std::uint64_t size, std::uint64_t head)> frame_ahead;
  // Answers later: a command that waits on something outside (another program, the credential
  // store) calls this, leaves the waiting to another thread and returns at once; the completion
  // it got answers the page, once, from any thread, and what the handler returned is not sent.
  // Unset outside the dispatcher.
  std::function<std::function<void(CommandResult)>()> defer;

  // Looks up a header by (lower-case) name.
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace vt::shell
