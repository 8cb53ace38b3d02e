#pragma once
// AI provider keys: kept in the credential store under one service, the key name as user,
// and never handed back. Only the suite's hub window may use them.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/credential_store.h"
#include "shell/command.h"

namespace vt::ai {

using shell::CommandResult;

inline constexpr const char* kAskKeysService = "com.veltrane.brevan.ask-keys";

// The provider keys' store and the provider calls' time limit (tests shorten it).
struct AskKeys {
  static constexpr const char* kStateName = "AskKeys";
  explicit AskKeys(std::shared_ptr<platform::CredentialStore> store_ = platform::secret_service_store(),
                   std::chrono::milliseconds call_limit_ = std::chrono::seconds(120))
      : store(std::move(store_)), call_limit(call_limit_) {}
  const std::shared_ptr<platform::CredentialStore> store;
  const std::chrono::milliseconds call_limit;
};

// Passes only for the hub window of the suite.
Status ask_gate(std::string_view label, bool suite);
// 1 to 64 bytes of ASCII letters, digits, "-", "." and "_".
bool ask_key_name_ok(std::string_view name);
// 8 to 400 bytes of UTF-8 without control characters, spaces or Unicode white space.
bool ask_secret_ok(std::string_view secret);
// The entry of a key name, or "bad key name".
Result<platform::CredentialKey> ask_key_entry(std::string_view name);

// The stored key under `name`, or none (a bad name and any read failure included). The caller
// wipes it after use. Blocks: never on the main thread.
std::optional<std::string> read_ask_key(platform::CredentialStore& store, std::string_view name);
// Wipes a secret's bytes before its memory goes back.
void wipe(std::string& secret);

CommandResult vt_ask_key_set(AskKeys& keys, bool suite, std::string_view window, const std::string& name,
                             std::string secret);
CommandResult vt_ask_key_has(AskKeys& keys, bool suite, std::string_view window, const std::string& name);
CommandResult vt_ask_key_delete(AskKeys& keys, bool suite, std::string_view window, const std::string& name);

}  // namespace vt::ai
