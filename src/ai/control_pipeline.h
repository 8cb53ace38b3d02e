#pragma once
// The request pipeline of the MCP server: the checks every request passes in a fixed order,
// the MCP session table, and the status and body of each answer. Plain functions over a parsed
// request and the server; the hand-over to the hub is passed in.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/control.h"
#include "ai/header_value.h"

namespace vt::ai {

class ControlServer;

inline constexpr std::size_t kMaxControlBody = 4'194'304;
inline constexpr std::size_t kMaxSessions = 32;

struct ControlRequest {
  std::string method;  // as sent; compared upper-cased
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::size_t body_size = 0;  // the body's length as read (a body over the limit is not kept)

  // The first header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ControlReply {
  unsigned status = 200;
  // In order; the server adds only Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool close = false;  // the connection ends after this answer
  // The request carried the valid token (set by the pipeline for answers after that check).
  bool authorised = false;
};

// A message that passed every check and goes to the hub.
struct AcceptedMessage {
  Json message;
  std::string key;
  Json id;  // the message's id, or null
  bool mcp = false;
  bool stateless = false;
  bool request = false;
  bool initialize = false;
};

using PipelineStep = std::variant<ControlReply, AcceptedMessage>;

// Whether an Authorization value is "Bearer " and the server's current token, compared in
// constant time.
bool bearer_matches(std::string_view authorization, const ControlServer& server);
// The token check: one Authorization header, and it matches. Needs the head only.
bool shows_valid_token(const ControlRequest& request, const ControlServer& server);

// Steps 1 to 11: an answer, or the message to hand over.
PipelineStep control_request_begin(const ControlRequest& request, ControlServer& server);
// Steps 13 to 15, once the hub answered (or did not).
ControlReply control_request_finish(const AcceptedMessage& accepted, ControlServer& server, const HubResult& hub);
// The whole pipeline with a hand-over that waits.
ControlReply control_request_handler(const ControlRequest& request, ControlServer& server,
                                     const std::function<HubResult(const Json&, const std::string&)>& hand_over);

// Status, "Cache-Control: no-store", "X-Content-Type-Options: nosniff", "Content-Type" when
// there is a body, then the extra headers; 204 never has a body.
ControlReply send_control_reply(unsigned status, std::optional<Json> body,
                                std::vector<std::pair<std::string, std::string>> extra = {});
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
Json rpc_error(const Json& id, std::int64_t code, std::string_view message);

// Removes a named MCP session; true when the table held it.
bool drop_mcp_session(const std::optional<std::string>& id, ControlServer& server);

struct NotStateless {};
struct Stateless {
  std::string client;
};
using StatelessCheck = std::variant<NotStateless, Stateless, Json>;  // Json: the error object
StatelessCheck check_stateless_request(const Json& message, const ControlRequest& request);

std::string control_session_key(const ControlRequest& request);
// 16 random bytes as 32 lower-case hex digits.
std::string new_session_id();

}  // namespace vt::ai
