#pragma once
// Machine requests and machine keys: a page's request to a machine's own upload interface on
// the local network, checked for plain http, a local address, an upload path and a few headers;
// and the machines' API keys, kept in the credential store, put into a request by the shell
// where the page wrote "{{key}}", and never handed back.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "devices/lan_request.h"
#include "devices/local_url.h"
#include "platform/credential_store.h"
#include "shell/command.h"

namespace vt::devices {

inline constexpr const char* kMachineKeysService = "Veltrane Brevan machines";
inline constexpr std::size_t kMachineUploadCap = 268'435'456;

// The machine commands' credential store, time limit and resolver (tests change them).
struct Machines {
  static constexpr const char* kStateName = "Machines";
  explicit Machines(std::shared_ptr<platform::CredentialStore> store_ = platform::secret_service_store(),
                    std::chrono::milliseconds timeout_ = kMachineTimeout, NameResolver resolve_ = system_resolve)
      : store(std::move(store_)), timeout(timeout_), resolve(std::move(resolve_)) {}
  const std::shared_ptr<platform::CredentialStore> store;
  const std::chrono::milliseconds timeout;
  const NameResolver resolve;
};

Status suite_gate(bool suite);
// 3 to 41 of "a".."z", "0".."9" and "-", not beginning with "-".
bool machine_id_ok(std::string_view id);
// The credential-store entry of a machine, or "bad machine id".
Result<platform::CredentialKey> machine_key_entry(std::string_view id);
// 1 to 200 visible ASCII characters.
bool machine_key_ok(std::string_view key);

shell::CommandResult vt_machine_request(Machines& machines, bool suite, const shell::Call& call);
shell::CommandResult vt_machine_key_set(Machines& machines, bool suite, std::string_view window, const std::string& id,
                                        std::string key);
shell::CommandResult vt_machine_key_has(Machines& machines, bool suite, const std::string& id);
shell::CommandResult vt_machine_key_forget(Machines& machines, bool suite, const std::string& id);

}  // namespace vt::devices
