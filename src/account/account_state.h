#pragma once
// The account: who this copy is to the product website, the status pages see, the sign-in
// token in the credential store, and the generation that ties a sign-in poll to its attempt.
// Everything outside (the store, the website, the windows, the browser, the clock) comes in
// through AccountLinks, so tests give their own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/http_client.h"
#include "platform/credential_store.h"
#include "shell/command.h"
#include "shell/shell_config.h"

namespace vt::account {

using shell::Json;
using shell::OrderedJson;

struct AccountUser {
  Json name;   // whatever the website gave, null when it gave none
  Json email;
  bool operator==(const AccountUser&) const = default;
};

struct AccountStatus {
  std::string state;  // "unknown", "off", "signed_out", "waiting", "signed_in"
  std::optional<AccountUser> user;
  std::optional<std::string> code;
  std::optional<std::string> verification_uri;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  bool operator==(const AccountStatus&) const = default;
};

// The seven keys in their order, null where absent; `user` with `email` before `name`.
OrderedJson status_json(const AccountStatus& status);
// The script that hands a status to a page's account listener.
std::string status_push_script(const AccountStatus& status);

// The build's website and token settings; tests give their own.
struct AccountSettings {
  std::string site_url;      // https origin, no trailing slash
  std::string token_prefix;  // e.g. "vtb_"
  std::string service;       // the credential-store service name of the token
  std::string version;       // for the user agent
  std::chrono::milliseconds timeout{60'000};  // one limit per website call
  // The longest body a page's proxied request takes.
  std::size_t cloud_body_limit = 200u * 1024 * 1024;
};
AccountSettings build_settings();

// The website client of the account: user agent "Veltrane-desktop/" + version, https only,
// no redirect followed (the token never follows one), JSON answers capped at 10 MiB.
net::ClientOptions site_agent(const AccountSettings& settings);

// The clock of the sign-in poll and its timer. The program's is the steady clock with one
// timer thread for every wait; tests give one that records the waits and moves its time at once.
class PollClock {
 public:
  virtual ~PollClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Seconds since 1970 (0 before it).
  virtual std::uint64_t unix_seconds() = 0;
  // Calls `fire` once, not before `until`, holding no thread meanwhile. The answer cuts the
  // wait short: `fire` then comes at once. `fire` must return quickly and never wait.
  virtual Result<std::function<void()>> after(std::chrono::steady_clock::time_point until,
                                              std::function<void()> fire) = 0;
};
std::shared_ptr<PollClock> system_poll_clock();

struct AccountLinks {
  std::shared_ptr<platform::CredentialStore> store;
  // Sends a website request; none: the account's own site agent.
  std::function<Result<net::Response>(const net::Request&)> send;
  // Evaluates a script in every window that carries the bridge.
  std::function<void(const std::string& script)> push;
  // Opens an address in the person's browser.
  std::function<Status(const std::string& url)> open_browser;
  std::shared_ptr<PollClock> clock;
};

// The windows that carry the bridge, and so may be told who is signed in: the hub, app
// windows and the sign-in window; never pop-ups or carry-over readers.
bool carries_bridge(std::string_view label);
// The program's links: the Secret Service, libcurl, the window layer and xdg-open.
AccountLinks program_links();

// A secret counts as a token only when it begins with the prefix and holds only the bytes
// 0x21 to 0x7E.
bool is_token(std::string_view secret, std::string_view prefix);

class Account : public std::enable_shared_from_this<Account> {
 public:
  static constexpr const char* kStateName = "Account";

  Account(const shell::ShellConfig& cfg, std::string_view device_name, AccountSettings settings, AccountLinks links);
  ~Account();

  const std::string site_url;
  const std::string service;
  const std::string app_name;
  const std::string client_name;
  const bool signin_enabled;
  const AccountSettings settings;

  // The status as it is now, copied under its lock.
  AccountStatus account_status_snapshot() const;
  // Stores the status and pushes it to the windows that carry the bridge.
  void push_account_status(const AccountStatus& status);
  // Pushes "signed_out" with the reason and message and nothing else.
  void set_signed_out(std::string reason, std::string message);
  // A sign-in attempt that ended without a new token: the state the stored token gives
  // ("signed_in" while one is there, since it is still sent), with the reason and message.
  // Reads the store, so the caller holds the sign-in lock.
  void set_sign_in_failed(std::string reason, std::string message);
  // Replaces the status only while it equals `expected`, without a push; answers whether it did.
  bool replace_status_if(const AccountStatus& expected, const AccountStatus& next);

  // The sign-in lock: moving the generation, the token's read, store or delete that goes
  // with it, and the pushes that depend on it happen under this lock, so a poll's store
  // cannot slip between a cancel or sign-out and its own change.
  std::unique_lock<std::mutex> signin_lock() const { return std::unique_lock(signin_mu_); }
  // Adds one to the generation and cuts the poll's wait short (caller holds the sign-in lock).
  std::uint64_t next_generation_locked();
  std::uint64_t next_generation();
  bool is_generation(std::uint64_t value) const;
  std::uint64_t generation_locked() const { return generation_; }
  // Arms the poll's wait for generation `g` (caller holds the lock, the generation still `g`):
  // `fire` comes at `until`, or at once when the generation moves.
  Status wait_poll_async(std::uint64_t g, std::chrono::steady_clock::time_point until, std::function<void()> fire);

  platform::CredentialKey token_key() const;
  // The stored token, or none (no entry, no store, a failing store, not a token).
  std::optional<std::string> read_stored_token();
  // Removes the stored token; failures are ignored.
  void delete_stored_token();
  // Stores the token, replacing one that is there.
  std::optional<platform::CredentialError> store_token(const std::string& token);

  Result<net::Response> site_call(const net::Request& request);
  // As site_call, with the answer's body handed to `sink` as it arrives.
  Result<net::Response> site_stream(const net::Request& request, const net::BodySink& sink);
  // As site_stream, waiting on the network thread: `done` gets what site_stream would answer,
  // on that thread (a scripted website answers in place).
  void site_stream_async(net::Request request, net::BodySink sink, net::Client::Done done);
  // As site_call, waiting on the network thread; `then` gets the answer on the blocking pool,
  // where it may read the credential store (a scripted website is asked there too).
  void site_call_async(net::Request request, std::function<void(Result<net::Response>)> then);
  PollClock& clock() { return *links_.clock; }
  const AccountLinks& links() const { return links_; }

  // Sign-in polls: counted so that tests can wait for them to end.
  void poll_started();
  void poll_ended();
  // Waits until no poll runs; false after `timeout`.
  bool wait_polls_ended(std::chrono::milliseconds timeout);

 private:
  AccountLinks links_;
  std::optional<net::Client> agent_;
  mutable std::mutex status_mu_;
  AccountStatus status_;
  mutable std::mutex signin_mu_;
  std::uint64_t generation_ = 0;
  std::function<void()> cut_poll_wait_;  // the armed wait of the current generation
  std::mutex polls_mu_;
  std::condition_variable polls_cv_;
  int polls_ = 0;
};

// The edition's name, or the product's when the edition names none.
std::string app_name_for(const shell::ShellConfig& cfg);
// The app name and the computer's name in brackets; the app name alone without one.
std::string client_name_for(std::string_view app_name, std::string_view device_name);

// A website answer read as JSON by the strict reader: none when it is not JSON.
std::optional<Json> website_json(const net::Response& response);
// A member of an object that is text; none when absent, of another type, or not an object.
std::optional<std::string> text_member(const Json* object, std::string_view key);
// A member that is a non-negative JSON integer; anything else counts as absent.
std::optional<std::uint64_t> count_member(const Json* object, std::string_view key);
// The object member `key` of `object`, or nullptr.
const Json* object_member(const Json* object, std::string_view key);

// GET /api/v1/me with the token: the person, or the failure (transport text or status).
Result<AccountUser> fetch_profile(Account& account, const std::string& token);
// As fetch_profile, waiting on the network thread; `then` runs on the blocking pool.
void fetch_profile_async(Account& account, const std::string& token, std::function<void(Result<AccountUser>)> then);

// The exit step: stops the sign-in waits' thread ("vt-signin") and joins it; a wait still
// pending never fires. Nothing when the thread was never made.
void stop_signin_timers();

}  // namespace vt::account
