#pragma once
// Calls to AI providers with a stored key: the shell adds the key and hands back only the
// provider's status and JSON answer. Keys go only over HTTPS, or plain HTTP to this computer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ask_keys.h"
#include "common/result.h"
#include "shell/command.h"

namespace vt::ai {

struct AskRequest {
  std::string path;
  shell::Json body;  // null allowed
  std::vector<std::pair<std::string, std::string>> headers;  // in byte order of the names
};

struct AskResult {
  std::uint16_t status = 0;
  shell::Json json;                  // null when there was none or it was not JSON
  std::optional<std::string> error;  // one of the refusal words
  shell::OrderedJson to_json() const;
};

// The most of an answer body a call reads.
inline constexpr std::size_t kAskBodyLimit = 4'194'304;
inline constexpr const char* kAskUserAgent = "Veltrane-Brevan/" VT_VERSION;

// The `request` argument: `path` (text), `body` (any, null when missing), `headers` (an
// object of texts; none when missing). Errors are the framework's argument wording.
Result<AskRequest> read_ask_request(const shell::Json& request);

// The host of a base address as the call's address rule reads its text, lower-cased: after
// the first "://" up to the first "/", and up to the first ":" unless it starts with "[" (then
// to the first "]"); empty without "://".
std::string base_host(std::string_view base);
bool is_loopback_host(std::string_view host);

struct ProviderCall {
  std::string_view window;
  bool suite = false;
  std::string provider;
  std::string base_url;
  std::string key_name;
  AskRequest request;
};

// Never fails: every refusal is an `error` word. Blocks for the whole exchange.
AskResult provider_call(AskKeys& keys, const ProviderCall& call);
// The same, waiting on the network thread: `done` gets the result once, there (or here, for a
// call refused before it is sent). The request's copies of the key are wiped once it is built.
void provider_call_async(AskKeys& keys, const ProviderCall& call, std::function<void(AskResult)> done);

}  // namespace vt::ai
