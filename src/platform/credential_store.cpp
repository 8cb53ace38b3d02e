/*
 * Stores secrets by service and user, either in the desktop's Secret Service through libsecret or
 * in a scripted in-memory store. Each operation on the real store first asks reachable() whether
 * the session bus offers the service, then makes one blocking libsecret call and turns its GError
 * into a CredentialError. The scripted store sends read, write and remove through enter(), which
 * counts them and can hold them or make them fail. One mutex guards its state, and one condition
 * variable links held calls with release() and wait_held().
 */
#include "platform/credential_store.h"

#include <libsecret/secret.h>

#include <chrono>

#include "platform/gobject_ptr.h"

namespace vt::platform {

std::string credential_error_text(const CredentialError& error) {
  if (error.kind == CredentialError::Kind::NoStore) return "no credential store";
  return "credential store: " + error.message;
}

// Unlike the text above, this one keeps the prefix for a missing store as well.
std::string credential_key_error_text(const CredentialError& error) {
  if (error.kind == CredentialError::Kind::NoStore) return "credential store: no credential store";
  return "credential store: " + error.message;
}

namespace {

const SecretSchema* schema() {
  // Entries are found by their attributes alone, so what the person stored with the system's
  // tools (secret-tool) under the same service and user counts too.
  static const SecretSchema s = {"com.veltrane.brevan.Credential",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";

CredentialError no_store() { return {CredentialError::Kind::NoStore, {}}; }

// A failure that means nobody offers the Secret Service counts as no store; anything else
// is the store's refusal in its own words.
CredentialError classify(const GError* e) {
  // Error codes are numbered separately in each domain, so the code means nothing until the domain
  // is known.
  if (e && e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_NO_SERVER:
        return no_store();
      default: break;
    }
  }
  return {CredentialError::Kind::Refused, e && e->message ? e->message : "the store failed"};
}

// Returns whether the bus answered; the answer itself goes to *out. A (b) reply is taken as it is,
// and a list of names becomes whether the Secret Service is among them. A reply of another type
// leaves *out unchanged, so callers start it at false.
bool call_bool(GDBusConnection* bus, const char* method, GVariant* args, bool* out) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  GErrorPtr err_holder(e);
  if (!r) return false;
  if (g_variant_is_of_type(r, G_VARIANT_TYPE("(b)"))) {
    // GLib writes a gboolean, which is as wide as an int, so a bool can't be passed in its place.
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    *out = b;
  } else if (g_variant_is_of_type(r, G_VARIANT_TYPE("(as)"))) {
    GVariantIter* it = nullptr;
    g_variant_get(r, "(as)", &it);
    const gchar* name = nullptr;
    *out = false;
    // The & makes name point into the reply, so it isn't freed and r must be released after the
    // loop.
    while (g_variant_iter_next(it, "&s", &name))
      if (g_strcmp0(name, kSecretsName) == 0) *out = true;
    g_variant_iter_free(it);
  }
  g_variant_unref(r);
  return true;
}

// Whether anyone offers the Secret Service on the session bus, now or on activation.
std::optional<CredentialError> reachable() {
  // The calls below block, and on the thread that owns the default main context they would stall
  // its event loop, so they are refused there.
  if (g_main_context_is_owner(g_main_context_default()))
    return CredentialError{CredentialError::Kind::Refused, "not on the main thread"};
  GError* e = nullptr;
  GDBusConnection* raw = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  GErrorPtr err_holder(e);
  GObjectPtr<GDBusConnection> bus(raw);
  if (!bus) return no_store();
  bool owned = false, activatable = false;
  if (!call_bool(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsName), &owned)) return no_store();
  if (owned) return std::nullopt;
  // A service that isn't running still counts if the bus can start it on first use.
  if (!call_bool(bus.get(), "ListActivatableNames", nullptr, &activatable) || !activatable) return no_store();
  return std::nullopt;
}

class SecretServiceStore final : public CredentialStore {
 public:
  CredentialRead read(const CredentialKey& key) override {
    if (auto why = reachable()) return {std::nullopt, why};
    GError* e = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &e, "service", key.service.c_str(), "user",
                                                key.user.c_str(), nullptr);
    // The holder frees the error on return, while e stays usable until then; it is made after the
    // call because the call fills e in.
    GErrorPtr err_holder(e);
    if (e) return {std::nullopt, classify(e)};
    // No secret and no error means no such entry, so both fields of the answer stay empty.
    if (!secret) return {};
    std::string out(secret);
    secret_password_free(secret);  // wipes it
    return {std::move(out), std::nullopt};
  }

  std::optional<CredentialError> write(const CredentialKey& key, const std::string& secret) override {
    if (auto why = reachable()) return why;
    GError* e = nullptr;
    // The label is what people see in the system's tools: service api and user main give "api
    // (main)". Lookups go by the attributes instead.
    const std::string label = key.service + " (" + key.user + ")";
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &e, "service", key.service.c_str(), "user", key.user.c_str(),
                                             nullptr);
    GErrorPtr err_holder(e);
    // A false result may come without an error, and then there is nothing to classify.
    if (!ok) return e ? classify(e) : CredentialError{CredentialError::Kind::Refused, "the secret was not stored"};
    return std::nullopt;
  }

  std::optional<CredentialError> remove(const CredentialKey& key) override {
    if (auto why = reachable()) return why;
    GError* e = nullptr;
    // The result is ignored because it is false when nothing matched; removing a missing entry
    // counts as success.
    secret_password_clear_sync(schema(), nullptr, &e, "service", key.service.c_str(), "user", key.user.c_str(),
                               nullptr);
    GErrorPtr err_holder(e);
    if (e) return classify(e);
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store() { return std::make_shared<SecretServiceStore>(); }

// ---- scripted form ----

std::optional<CredentialError> ScriptedCredentialStore::enter(Op op) {
  std::unique_lock lock(mu_);
  ++calls_[op];
  if (holding_[op]) {
    ++held_[op];
    // Wakes wait_held(). The wait below gives up the mutex, so the other methods can run while
    // this call is held.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holding_[op]; });
    --held_[op];
  }
  // Checked after the hold, so changes made meanwhile apply. An absent store wins over a scripted
  // failure, which stays in place for a later call.
  if (absent_) return no_store();
  if (auto it = fail_.find(op); it != fail_.end()) {
    CredentialError e = it->second;
    // A scripted failure is used up by the call that meets it.
    fail_.erase(it);
    return e;
  }
  return std::nullopt;
}

CredentialRead ScriptedCredentialStore::read(const CredentialKey& key) {
  if (auto e = enter(Op::Read)) return {std::nullopt, e};
  // enter() has let go of the mutex by now, so taking it again can't deadlock, though another call
  // may slip in between.
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  return {it->second, std::nullopt};
}

std::optional<CredentialError> ScriptedCredentialStore::write(const CredentialKey& key, const std::string& secret) {
  if (auto e = enter(Op::Write)) return e;
  std::lock_guard lock(mu_);
  entries_[key] = secret;
  return std::nullopt;
}

std::optional<CredentialError> ScriptedCredentialStore::remove(const CredentialKey& key) {
  if (auto e = enter(Op::Remove)) return e;
  std::lock_guard lock(mu_);
  entries_.erase(key);
  return std::nullopt;
}

void ScriptedCredentialStore::set_absent(bool absent) {
  std::lock_guard lock(mu_);
  absent_ = absent;
}

void ScriptedCredentialStore::fail_next(Op op, CredentialError error) {
  std::lock_guard lock(mu_);
  // A second failure set for the same operation before it is used replaces the first.
  fail_[op] = std::move(error);
}

void ScriptedCredentialStore::hold(Op op) {
  std::lock_guard lock(mu_);
  holding_[op] = true;
}

void ScriptedCredentialStore::release(Op op) {
  std::lock_guard lock(mu_);
  holding_[op] = false;
  // All waiters must wake, as calls held on different operations and wait_held() share one
  // condition variable.
  cv_.notify_all();
}

// Lets a caller wait until a call is really held before acting; false if none is within
// timeout_ms.
bool ScriptedCredentialStore::wait_held(Op op, int timeout_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return held_[op] > 0; });
}

// Reads the entry without enter(), so it is neither counted, held nor failed; put() does the same
// for storing.
std::optional<std::string> ScriptedCredentialStore::peek(const CredentialKey& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ScriptedCredentialStore::put(const CredentialKey& key, std::string secret) {
  std::lock_guard lock(mu_);
  entries_[key] = std::move(secret);
}

int ScriptedCredentialStore::calls(Op op) const {
  std::lock_guard lock(mu_);
  // find() is used because operator[] would insert an entry, which a const method can't do.
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace vt::platform
