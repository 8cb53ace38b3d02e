/*
 * Keeps the sign-in state: the status shown to pages, the website token in the credential store,
 * and a generation number that tells a live sign-in attempt from a superseded one.
 * push_account_status stores a status and then sends it to the windows; replace_status_if changes
 * it quietly. Website calls use AccountLinks::send when it is set, else the account's own client.
 * Separate mutexes guard the generation with its armed wait, the status, and the poll count. The
 * status lock is taken while the sign-in lock is held, so never nest them the other way round.
 */
#include "account/account_state.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/strict_json.h"
#include "common/thread_name.h"
#include "common/unix_time.h"
#include "platform/process.h"
#include "platform/shell_app.h"
#include "shell/app_config.h"
#include "shell/async_runtime.h"
#include "shell/windows.h"

// Set by the build (VT_SITE_URL, VT_SITE_TOKEN_PREFIX); never from the environment, since an
// address from outside would get the token.
#ifndef VT_SITE_URL
#error "VT_SITE_URL is set by the build"
#endif
#ifndef VT_SITE_TOKEN_PREFIX
#error "VT_SITE_TOKEN_PREFIX is set by the build"
#endif

namespace vt::account {

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// One thread for every sign-in wait of the process; created on first use, stopped by the exit
// step (a wait cut then never fires: the sign-in goes with the program).
class PollTimers {
 public:
  static PollTimers& get() {
    // Initialised once even when threads race here, and never deleted, so no destructor meets a
    // still joinable thread at exit. made_ lets stop_signin_timers look for the object without
    // creating it.
    static PollTimers* timers = made_ = new PollTimers;
    return *timers;
  }
  static PollTimers* made() { return made_.load(); }
  boost::asio::io_context& io() { return io_; }
  bool running() const { return running_.load(); }

  // Must not run on the timer thread, which would then join itself. running_ falls first so that
  // after() refuses new waits; a second call finds nothing to join and returns.
  void stop() {
    std::lock_guard lock(stop_mu_);
    running_ = false;
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  PollTimers() {
    try {
      thread_ = std::thread([this] {
        set_thread_name("vt-signin");
        io_.run();
      });
      // Set only once the thread exists. If creating it throws, running_ stays false and after()
      // reports an error instead of arming a timer that no thread would serve.
      running_ = true;
    } catch (const std::system_error&) {
    }
  }
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while no wait is pending; without it the thread would end
  // before the first timer was armed.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::atomic<bool> running_{false};
  std::mutex stop_mu_;
  std::thread thread_;
  static inline std::atomic<PollTimers*> made_{nullptr};
};

class SystemPollClock final : public PollClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_seconds() override { return unix_time<std::chrono::seconds>(); }
  Result<std::function<void()>> after(std::chrono::steady_clock::time_point until,
                                      std::function<void()> fire) override {
    auto& timers = PollTimers::get();
    if (!timers.running()) return err("error: no thread for the sign-in's timer");
    auto timer = std::make_shared<boost::asio::steady_timer>(timers.io(), until);
    // Expired or cancelled, the timer fires once; a cut only brings that forward.
    timer->async_wait([timer, fire = std::move(fire)](const boost::system::error_code&) { fire(); });
    // A steady_timer must not be used from two threads at once, so the cut posts the cancel to the
    // timer's own thread. It returns at once, and after the timer has fired it does nothing.
    return std::function<void()>([timer, &io = timers.io()] { boost::asio::post(io, [timer] { timer->cancel(); }); });
  }
};

// Runs `fn` on the blocking pool, or in place when no thread could take it.
void on_blocking_pool(std::function<void()> fn) {
  try {
    // Passed as a copy, not moved, so that `fn` is still whole for the catch branch.
    async_rt::spawn_blocking(fn);
  } catch (...) {
    fn();
  }
}

}  // namespace

void stop_signin_timers() {
  if (PollTimers* timers = PollTimers::made()) timers->stop();
}

// Json and OrderedJson are different types, so values cross over as text: dumped by one and parsed
// by the other. Absent fields are written as null, so a page finds the same keys in each status.
OrderedJson status_json(const AccountStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["state"] = s.state;
  if (s.user) {
    OrderedJson u = OrderedJson::object();
    u["email"] = OrderedJson::parse(s.user->email.dump());
    u["name"] = OrderedJson::parse(s.user->name.dump());
    j["user"] = std::move(u);
  } else {
    j["user"] = nullptr;
  }
  j["code"] = OrderedJson::parse(opt_text(s.code).dump());
  j["verificationUri"] = OrderedJson::parse(opt_text(s.verification_uri).dump());
  if (s.expires_at) j["expiresAt"] = *s.expires_at;
  else j["expiresAt"] = nullptr;
  j["reason"] = OrderedJson::parse(opt_text(s.reason).dump());
  j["message"] = OrderedJson::parse(opt_text(s.message).dump());
  return j;
}

// The part before && makes the script do nothing in a page that has no listener. The JSON stands
// directly as the call's argument, as in __vtDesktopAccount({"state":"off","user":null,...}).
std::string status_push_script(const AccountStatus& status) {
  return "window.__vtDesktopAccount&&window.__vtDesktopAccount(" +
         status_json(status).dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + ")";
}

AccountSettings build_settings() {
  AccountSettings s;
  s.site_url = VT_SITE_URL;
  s.token_prefix = VT_SITE_TOKEN_PREFIX;
  s.service = std::string(config::kAppId);
  s.version = std::string(config::kVersion);
  return s;
}

net::ClientOptions site_agent(const AccountSettings& settings) {
  net::ClientOptions o;
  o.user_agent = "Veltrane-desktop/" + settings.version;
  o.timeout = settings.timeout;
  o.max_body = net::kJsonLimit;
  o.schemes = net::Schemes::HttpsOnly;
  o.max_redirects = 0;
  o.env_proxy = true;
  return o;
}

std::shared_ptr<PollClock> system_poll_clock() { return std::make_shared<SystemPollClock>(); }

bool carries_bridge(std::string_view label) {
  if (label == "main" || label == "account") return true;
  // The prefix alone is not enough: the label must also yield a slug, so a malformed "app-" label
  // gets no status.
  return label.starts_with("app-") && shell::window_app_slug(label).has_value();
}

AccountLinks program_links() {
  AccountLinks links;
  links.store = platform::secret_service_store();
  links.push = [](const std::string& script) {
    if (!platform::App::exists()) return;
    platform::App::post([script] {
      // Asked again because the app may have gone between the post and this run. The labels are
      // also read here, so the windows are those open now, not those open when the push was made.
      if (!platform::App::exists()) return;
      auto& app = platform::App::get();
      for (const auto& label : app.window_labels())
        if (carries_bridge(label)) app.eval(label, script);
    });
  };
  links.open_browser = [](const std::string& url) { return platform::open_with_system(url); };
  links.clock = system_poll_clock();
  return links;
}

bool is_token(std::string_view secret, std::string_view prefix) {
  // Every string starts with an empty prefix, so without the first test an unset prefix would let
  // any printable secret count as a token.
  if (prefix.empty() || !secret.starts_with(prefix)) return false;
  for (char c : secret) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::string app_name_for(const shell::ShellConfig& cfg) {
  return cfg.name.empty() ? std::string(config::kProductName) : cfg.name;
}

std::string client_name_for(std::string_view app_name, std::string_view device_name) {
  std::string label(app_name);
  if (!device_name.empty()) {
    label += " (";
    label += device_name;
    label += ")";
  }
  return label;
}

// Members initialise in the order the class declares them: `s` may be moved only after site_url
// and service are copied from it, and client_name needs app_name ready. The body therefore reads
// `settings`, not `s`. agent_ exists exactly when links_.send is empty, which the website calls
// below rely on.
Account::Account(const shell::ShellConfig& cfg, std::string_view device_name, AccountSettings s, AccountLinks links)
    : site_url(s.site_url),
      service(s.service),
      app_name(app_name_for(cfg)),
      client_name(client_name_for(app_name, device_name)),
      signin_enabled(cfg.sign_in_on()),
      settings(std::move(s)),
      links_(std::move(links)) {
  if (!links_.clock) links_.clock = system_poll_clock();
  if (!links_.store) links_.store = std::make_shared<platform::ScriptedCredentialStore>();
  if (!links_.send) agent_.emplace(site_agent(settings));
  status_.state = signin_enabled ? "unknown" : "off";
}

Account::~Account() = default;

AccountStatus Account::account_status_snapshot() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Account::push_account_status(const AccountStatus& status) {
  {
    std::lock_guard lock(status_mu_);
    status_ = status;
  }
  // Sent after the status lock is released, so a push that reads account_status_snapshot does not
  // deadlock.
  if (links_.push) links_.push(status_push_script(status));
}

void Account::set_signed_out(std::string reason, std::string message) {
  AccountStatus s;
  s.state = "signed_out";
  s.reason = std::move(reason);
  s.message = std::move(message);
  push_account_status(s);
}

void Account::set_sign_in_failed(std::string reason, std::string message) {
  AccountStatus s;
  s.state = read_stored_token() ? "signed_in" : "signed_out";
  s.reason = std::move(reason);
  s.message = std::move(message);
  push_account_status(s);
}

// Compares every field and writes under one lock, so a status stored by another thread since the
// caller's snapshot is kept and the answer is false.
bool Account::replace_status_if(const AccountStatus& expected, const AccountStatus& next) {
  std::lock_guard lock(status_mu_);
  if (!(status_ == expected)) return false;
  status_ = next;
  return true;
}

std::uint64_t Account::next_generation_locked() {
  ++generation_;
  // The number moves before the cut, so a wait woken by it already finds its generation out of
  // date. The exchange empties the slot first, so each cut is called at most once.
  if (auto cut = std::exchange(cut_poll_wait_, nullptr)) cut();
  return generation_;
}

// Takes the sign-in lock, which is not recursive: a caller that already holds it must use
// next_generation_locked.
std::uint64_t Account::next_generation() {
  auto lock = signin_lock();
  return next_generation_locked();
}

// The answer can be stale as soon as the lock is released. To act on it, hold signin_lock and
// compare generation_locked instead.
bool Account::is_generation(std::uint64_t value) const {
  auto lock = signin_lock();
  return generation_ == value;
}

Status Account::wait_poll_async(std::uint64_t g, std::chrono::steady_clock::time_point until,
                                std::function<void()> fire) {
  // A poll of generation 4 that arrives when 5 is current is fired here, on the caller's thread
  // and under the sign-in lock, so `fire` must not take that lock itself.
  if (generation_ != g) {
    fire();
    return {};
  }
  auto cut = links_.clock->after(until, std::move(fire));
  if (!cut) return std::move(cut).take_error();
  // Only the current generation arms a wait, and its earlier one has fired: one slot will do.
  cut_poll_wait_ = std::move(*cut);
  return {};
}

platform::CredentialKey Account::token_key() const {
  // The entry's user is the website's host: the origin without its scheme.
  std::string host = site_url;
  if (auto p = host.find("://"); p != std::string::npos) host.erase(0, p + 3);
  if (auto c = host.rfind(':'); c != std::string::npos && host.find(']') == std::string::npos) host.erase(c);
  return {service, host};
}

std::optional<std::string> Account::read_stored_token() {
  auto r = links_.store->read(token_key());
  // An entry that fails is_token counts as absent but stays in the store.
  if (r.error || !r.secret || !is_token(*r.secret, settings.token_prefix)) return std::nullopt;
  return r.secret;
}

void Account::delete_stored_token() { (void)links_.store->remove(token_key()); }

std::optional<platform::CredentialError> Account::store_token(const std::string& token) {
  return links_.store->write(token_key(), token);
}

Result<net::Response> Account::site_call(const net::Request& request) {
  if (links_.send) return links_.send(request);
  return agent_->send(request);
}

Result<net::Response> Account::site_stream(const net::Request& request, const net::BodySink& sink) {
  if (!links_.send) return agent_->send(request, sink);
  // A scripted website answers whole; it is handed on as if it had arrived.
  auto r = links_.send(request);
  if (!r) return r;
  // The cap, the head and then the data follow the order of a real transfer, and an error from the
  // sink ends the call. An empty body never reaches sink.data, and the body is cleared because the
  // sink has already had it.
  const std::size_t cap = request.max_body.value_or(net::kJsonLimit);
  if (r->body.size() > cap) return err("the answer was longer than " + std::to_string(cap) + " bytes");
  if (sink.head)
    if (Status s = sink.head(r->status, r->headers); !s) return std::move(s).take_error();
  if (sink.data && !r->body.empty())
    if (Status s = sink.data(r->body.data(), r->body.size()); !s) return std::move(s).take_error();
  r->body.clear();
  return r;
}

void Account::site_stream_async(net::Request request, net::BodySink sink, net::Client::Done done) {
  if (!links_.send) return agent_->send_async(std::move(request), std::move(sink), std::move(done));
  done(site_stream(request, sink));
}

void Account::site_call_async(net::Request request, std::function<void(Result<net::Response>)> then) {
  if (links_.send) {
    // Copies `send` into the task, so this branch does not need the Account to outlive the call.
    on_blocking_pool([send = links_.send, request = std::move(request), then = std::move(then)] { then(send(request)); });
    return;
  }
  agent_->send_async(std::move(request), [then = std::move(then)](Result<net::Response> r) {
    // Moves off the network thread because `then` may block. If the pool takes no thread,
    // on_blocking_pool runs it here after all.
    on_blocking_pool([then, r = std::move(r)]() mutable { then(std::move(r)); });
  });
}

void Account::poll_started() {
  std::lock_guard lock(polls_mu_);
  ++polls_;
}

void Account::poll_ended() {
  std::lock_guard lock(polls_mu_);
  --polls_;
  // Notified under the lock, so a waiter cannot see zero and return before the notify is finished.
  polls_cv_.notify_all();
}

bool Account::wait_polls_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(polls_mu_);
  return polls_cv_.wait_for(lock, timeout, [this] { return polls_ == 0; });
}

std::optional<Json> website_json(const net::Response& response) {
  auto doc = json::parse_strict(response.body);
  if (!doc) return std::nullopt;
  return std::move(doc->value);
}

// Null in gives null out, so lookups can be chained with one check at the end. The pointer leads
// into the caller's document and is valid only as long as that is.
const Json* object_member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  if (it == object->end() || !it->is_object()) return nullptr;
  return &*it;
}

std::optional<std::string> text_member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_member(const Json* object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  auto it = object->find(key);
  if (it == object->end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed non-negative numbers are stored as unsigned; this branch takes signed values, such as a
  // Json built from an int. So 5 counts, while -1 and 5.0 are absent.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

namespace {

net::Request profile_request(const Account& account, const std::string& token) {
  net::Request req;
  req.method = "GET";
  req.url = account.site_url + "/api/v1/me";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  return req;
}

Result<AccountUser> profile_of(Result<net::Response> r) {
  if (!r) return std::move(r).take_error();
  // The error is the bare status, such as "401", which tells a refusal from a transport failure's
  // text.
  if (r->status != 200) return err(std::to_string(r->status));
  // A 200 answer with no readable user still succeeds, with both fields null. The members are
  // copied out because `u` points into `doc`, which ends with this function.
  AccountUser user{nullptr, nullptr};
  auto doc = website_json(*r);
  const Json* body = doc ? &*doc : nullptr;
  const Json* u = object_member(object_member(body, "data"), "user");
  if (u) {
    if (auto it = u->find("name"); it != u->end()) user.name = *it;
    if (auto it = u->find("email"); it != u->end()) user.email = *it;
  }
  return user;
}

}  // namespace

Result<AccountUser> fetch_profile(Account& account, const std::string& token) {
  return profile_of(account.site_call(profile_request(account, token)));
}

void fetch_profile_async(Account& account, const std::string& token, std::function<void(Result<AccountUser>)> then) {
  account.site_call_async(profile_request(account, token),
                          [then = std::move(then)](Result<net::Response> r) { then(profile_of(std::move(r))); });
}

}  // namespace vt::account
