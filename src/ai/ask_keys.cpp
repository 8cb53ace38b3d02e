/*
 * Stores, looks up and deletes named API keys in the platform's credential store on behalf of one
 * window. Set and delete pass the window gate first, then validate, then reach the store on the
 * blocking pool, reporting failures as text. The lookup command answers just whether a key exists,
 * and the secret copies held here are wiped after use.
 */
#include "ai/ask_keys.h"

#include <exception>

#include "common/text.h"
#include "common/wipe.h"
#include "shell/async_runtime.h"

namespace vt::ai {
namespace {

using platform::CredentialError;

// One code point of text already known to be UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The first byte gives the number of following bytes, and each of those adds six bits. For C2
  // A0, `extra` is 1 and the result is (2 << 6) | 0x20 = 0xA0, the no-break space, which is
  // refused below.
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool refused_in_secret(char32_t c) {
  if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // controls and the space
  if (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The store's calls wait on another process; they run on the blocking pool.
template <class F>
auto off_main(F fn) -> decltype(fn()) {
  // The result is waited for, which is why the callers' lambdas may capture their locals by
  // reference.
  return async_rt::run_blocking(std::move(fn));
}

}  // namespace

Status ask_gate(std::string_view label, bool suite) {
  if (!suite || label != "main") return err("not_allowed: only Brevan's own window");
  return {};
}

bool ask_key_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The limits count bytes, not characters. UTF-8 validity is tested before the loop because
// next_code_point relies on it.
bool ask_secret_ok(std::string_view secret) {
  if (secret.size() < 8 || secret.size() > 400 || !text::valid_utf8(secret)) return false;
  for (std::size_t i = 0; i < secret.size();)
    if (refused_in_secret(next_code_point(secret, i))) return false;
  return true;
}

Result<platform::CredentialKey> ask_key_entry(std::string_view name) {
  if (!ask_key_name_ok(name)) return err("bad key name");
  return platform::CredentialKey{kAskKeysService, std::string(name)};
}

void wipe(std::string& secret) { wipe_secret(secret); }

// A bad name, a store error and a missing entry all give the same empty result. The caller owns
// the returned secret and has to wipe it.
std::optional<std::string> read_ask_key(platform::CredentialStore& store, std::string_view name) {
  auto entry = ask_key_entry(name);
  if (!entry) return std::nullopt;
  auto read = store.read(*entry);
  if (read.error || !read.secret) return std::nullopt;
  return std::move(read.secret);
}

CommandResult vt_ask_key_set(AskKeys& keys, bool suite, std::string_view window, const std::string& name,
                             std::string secret) {
  // Declared before the first return, so the secret is wiped on refusals and exceptions as well as
  // on success. It holds a reference to the parameter, not another copy.
  struct Wiped {
    std::string& s;
    ~Wiped() { wipe(s); }
  } wiped{secret};
  if (auto gate = ask_gate(window, suite); !gate) return err(gate.error());
  if (!ask_secret_ok(secret)) return err("that does not look like an API key");
  auto entry = ask_key_entry(name);
  if (!entry) return err(entry.error());
  auto failure = off_main([&] { return keys.store->write(*entry, secret); });
  if (failure) return err(platform::credential_key_error_text(*failure));
  return shell::Json(nullptr);
}

CommandResult vt_ask_key_has(AskKeys& keys, bool suite, std::string_view window, const std::string& name) {
  // A refused window or bad name answers false instead of an error, just like a key that is not
  // stored.
  if (!ask_gate(window, suite) || !ask_key_name_ok(name)) return shell::Json(false);
  const bool stored = off_main([&] {
    auto key = read_ask_key(*keys.store, name);
    if (!key) return false;
    wipe(*key);
    return true;
  });
  return shell::Json(stored);
}

CommandResult vt_ask_key_delete(AskKeys& keys, bool suite, std::string_view window, const std::string& name) {
  if (auto gate = ask_gate(window, suite); !gate) return err(gate.error());
  auto entry = ask_key_entry(name);
  if (!entry) return err(entry.error());
  auto failure = off_main([&] { return keys.store->remove(*entry); });
  // With no store there is nothing to delete.
  if (failure && failure->kind != CredentialError::Kind::NoStore)
    return err(platform::credential_key_error_text(*failure));
  return shell::Json(nullptr);
}

}  // namespace vt::ai
