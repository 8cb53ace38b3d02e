#pragma once
// The system's credential store: secrets kept under a service name and a user name (the
// sign-in token, machine keys, AI provider keys). The program's form is the Secret Service
// through libsecret; tests use the scripted form. Calls block, so they never run on the main
// thread. Secrets never reach a log or a message.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vt::platform {

struct CredentialKey {
  std::string service;
  std::string user;
  auto operator<=>(const CredentialKey&) const = default;
};

struct CredentialError {
  enum class Kind {
    NoStore,  // no Secret Service (or no session bus): the entry cannot be opened
    Refused,  // the store answered but would not do it (locked, prompt dismissed, ...)
  } kind = Kind::NoStore;
  std::string message;  // the store's own words, for Refused
};

// The sign-in's wording: "no credential store", or "credential store: " and the store's message.
std::string credential_error_text(const CredentialError& error);
// The key commands' wording (provider keys, machine keys): "credential store: " and the store's
// own description of the failure, "no credential store" when there is none.
std::string credential_key_error_text(const CredentialError& error);

struct CredentialRead {
  std::optional<std::string> secret;     // none when the entry holds none
  std::optional<CredentialError> error;  // set when the store could not be read
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialRead read(const CredentialKey& key) = 0;
  // Stores the secret, replacing one that is there.
  virtual std::optional<CredentialError> write(const CredentialKey& key, const std::string& secret) = 0;
  // Removes the entry; an entry that is not there is no failure.
  virtual std::optional<CredentialError> remove(const CredentialKey& key) = 0;
};

// The Secret Service (libsecret), schema "com.veltrane.brevan.Credential" with the attributes
// `service` and `user`, in the default collection.
std::shared_ptr<CredentialStore> secret_service_store();

// An in-memory store that tests drive: it can be made absent, refuse the next call of a kind,
// or hold a call of a kind until released.
class ScriptedCredentialStore final : public CredentialStore {
 public:
  enum class Op { Read, Write, Remove };

  CredentialRead read(const CredentialKey& key) override;
  std::optional<CredentialError> write(const CredentialKey& key, const std::string& secret) override;
  std::optional<CredentialError> remove(const CredentialKey& key) override;

  // Every call fails NoStore while absent.
  void set_absent(bool absent);
  // The next call of `op` fails with `error` (once).
  void fail_next(Op op, CredentialError error);
  // Calls of `op` wait until `release` (each waiting call is counted as blocked).
  void hold(Op op);
  void release(Op op);
  // Waits until a call of `op` is held; false after `timeout_ms` without one.
  bool wait_held(Op op, int timeout_ms = 10'000);

  std::optional<std::string> peek(const CredentialKey& key) const;
  void put(const CredentialKey& key, std::string secret);
  int calls(Op op) const;

 private:
  std::optional<CredentialError> enter(Op op);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<CredentialKey, std::string> entries_;
  bool absent_ = false;
  std::map<Op, CredentialError> fail_;
  std::map<Op, bool> holding_;
  std::map<Op, int> held_;
  std::map<Op, int> calls_;
};

}  // namespace vt::platform
