#include "account/sign_in.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <utility>

#include "shell/async_runtime.h"
#include "shell/shell_info.h"

namespace vt::account {
namespace {

using shell::Answer;
using shell::CommandResult;

// A deadline further off than this is as good as never; it keeps time points from overflowing.
constexpr std::uint64_t kMaxWaitSeconds = 10ull * 365 * 24 * 3600;

std::string json_body(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

net::Request post_json(const Account& account, std::string_view path, const OrderedJson& body) {
  net::Request req;
  req.method = "POST";
  req.url = account.site_url + std::string(path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.body = json_body(body);
  return req;
}

AccountStatus status_from_token(bool has_token) {
  AccountStatus s;
  s.state = has_token ? "signed_in" : "signed_out";
  return s;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string offline_signout_text(const Account& account) {
  return "Signed out on this computer. The website could not be reached: the sign-in is also listed on " +
         account.token_key().user + "/account/security, where you can remove it.";
}

}  // namespace

std::string code_chars(std::string_view code) {
  std::string out;
  for (char c : code) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  }
  return out;
}

std::optional<std::string> link_origin(std::string_view url) {
  auto href = shell::link_out_url(url);
  if (!href) return std::nullopt;
  // The parser's serialisation: scheme "://" authority, then path, query or fragment.
  const std::string& h = *href;
  auto sep = h.find("://");
  if (sep == std::string::npos) return std::nullopt;
  auto end = h.find_first_of("/?#", sep + 3);
  std::string authority = h.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  return h.substr(0, sep + 3) + authority;
}

void site_logout_async(Account& account, const std::string& token, std::function<void(bool)> then) {
  net::Request req;
  req.method = "POST";
  req.url = account.site_url + "/api/v1/logout";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  account.site_call_async(std::move(req), [then = std::move(then)](Result<net::Response> r) {
    then(r && (r->status < 300 || r->status == 401));
  });
}

namespace {

using Clock = std::chrono::steady_clock;

// One sign-in attempt's poll: a wait on the clock's timer, then a token request on the
// network thread, then the next wait. Each step runs briefly on the blocking pool, so the
// attempt holds no thread between them; the last step to let go ends the poll.
struct PollRun {
  PollRun(std::shared_ptr<Account> a, std::uint64_t generation, std::string device_code, std::uint64_t every,
          Clock::time_point end)
      : account(std::move(a)), g(generation), interval(every), deadline(end) {
    body["device_code"] = std::move(device_code);
  }
  ~PollRun() { account->poll_ended(); }
  PollRun(const PollRun&) = delete;
  PollRun& operator=(const PollRun&) = delete;

  std::shared_ptr<Account> account;
  const std::uint64_t g;
  OrderedJson body = OrderedJson::object();
  std::uint64_t interval;
  const Clock::time_point deadline;
  bool to_deadline = false;  // the armed wait runs to the deadline
};

void poll_after_wait(const std::shared_ptr<PollRun>& run);

// Runs one step of the poll; one that throws ends the attempt as failed rather than leaving
// its code on show with no poll behind it.
template <class F>
void poll_step(const std::shared_ptr<PollRun>& run, F step) {
  try {
    step();
  } catch (...) {
    try {
      auto lock = run->account->signin_lock();
      if (run->account->generation_locked() == run->g)
        run->account->set_sign_in_failed("error", std::string(kPollErrorDefault));
    } catch (...) {
    }
  }
}

// Runs a step of a command that answers through `done`; a throw answers with its text.
template <class F>
void answering(const AnswerLater& done, F step) {
  try {
    step();
  } catch (const std::exception& e) {
    done(err(std::string("error: ") + e.what()));
  } catch (...) {
    done(err("error: the command failed"));
  }
}

void on_blocking_pool(std::function<void()> fn) {
  try {
    async_rt::spawn_blocking(fn);
  } catch (...) {
    fn();
  }
}

// Arms the wait before the next try (caller holds the sign-in lock).
Status arm_wait_locked(const std::shared_ptr<PollRun>& run) {
  Account& account = *run->account;
  if (account.generation_locked() != run->g) return {};
  const Clock::time_point now = account.clock().now();
  run->to_deadline = true;
  Clock::time_point until = run->deadline;
  if (now < run->deadline && run->interval < kMaxWaitSeconds &&
      std::chrono::seconds(run->interval) < run->deadline - now) {
    until = now + std::chrono::seconds(run->interval);
    run->to_deadline = false;
  }
  return account.wait_poll_async(run->g, until,
                                 [run] { on_blocking_pool([run] { poll_step(run, [&] { poll_after_wait(run); }); }); });
}

// Arms the next wait; an attempt that cannot wait ends as failed.
void poll_again_locked(const std::shared_ptr<PollRun>& run) {
  if (!arm_wait_locked(run)) run->account->set_sign_in_failed("error", std::string(kPollErrorDefault));
}

void poll_answer(const std::shared_ptr<PollRun>& run, Result<net::Response> r) {
  Account& account = *run->account;
  if (!r) {
    auto lock = account.signin_lock();
    return poll_again_locked(run);  // the same interval again, until the deadline
  }
  auto doc = website_json(*r);
  const Json* top = doc ? &*doc : nullptr;

  auto lock = account.signin_lock();
  if (account.generation_locked() != run->g) return;
  if (r->status != 200) {
    const std::string code = text_member(top, "code").value_or("");
    if (code == "authorization_pending") return poll_again_locked(run);
    if (code == "slow_down") {
      auto asked = count_member(top, "interval");
      run->interval = asked ? std::max(saturating_add(run->interval, 1), *asked) : saturating_add(run->interval, 5);
      return poll_again_locked(run);
    }
    if (code == "access_denied") return account.set_sign_in_failed("denied", std::string(kDeniedText));
    if (code == "expired_token") return account.set_sign_in_failed("expired", std::string(kExpiredText));
    if (r->status == 429) {
      run->interval = saturating_add(run->interval, 5);
      return poll_again_locked(run);
    }
    return account.set_sign_in_failed("error", text_member(top, "message").value_or(std::string(kPollErrorDefault)));
  }

  auto token = text_member(object_member(top, "data"), "access_token");
  if (!token || !is_token(*token, account.settings.token_prefix))
    return account.set_sign_in_failed("error", std::string(kNoTokenText));

  if (auto failure = account.store_token(*token)) {
    lock.unlock();
    // The website drops a token that could not be kept, so none is left usable.
    site_logout_async(account, *token, [run, failure = *failure](bool) {
      auto relock = run->account->signin_lock();
      if (run->account->generation_locked() == run->g)
        run->account->set_sign_in_failed("keystore", "This computer's credential store refused the sign-in (" +
                                                         platform::credential_error_text(failure) + ").");
    });
    return;
  }
  const AccountStatus stored_at = account.account_status_snapshot();
  lock.unlock();

  fetch_profile_async(account, *token, [run, stored_at](Result<AccountUser> user) {
    Account& a = *run->account;
    auto relock = a.signin_lock();
    if (a.generation_locked() != run->g || !(a.account_status_snapshot() == stored_at)) return;
    AccountStatus signed_in;
    signed_in.state = "signed_in";
    if (user) signed_in.user = *user;
    a.push_account_status(signed_in);
  });
}

void poll_after_wait(const std::shared_ptr<PollRun>& run) {
  Account& account = *run->account;
  {
    auto lock = account.signin_lock();
    if (account.generation_locked() != run->g) return;
    // A wait cut short by the deadline ends the attempt; it never polls early.
    if (run->to_deadline) return account.set_sign_in_failed("expired", std::string(kExpiredText));
  }
  account.site_call_async(post_json(account, "/api/v1/device/token", run->body),
                          [run](Result<net::Response> r) { poll_step(run, [&] { poll_answer(run, std::move(r)); }); });
}

// The answer of a command that waits, for a caller that waits with it.
CommandResult wait_for(const std::function<void(AnswerLater)>& start) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto ready = answer->get_future();
  start([answer, answered](CommandResult r) {
    if (!answered->exchange(true)) answer->set_value(std::move(r));
  });
  return ready.get();
}

}  // namespace

void account_status_async(std::shared_ptr<Account> account, AnswerLater done) {
  AccountStatus snap = account->account_status_snapshot();
  if (snap.state == "unknown") {
    bool has = account->read_stored_token().has_value();
    AccountStatus unknown;
    unknown.state = "unknown";
    // Settled only while nothing else has changed it meanwhile.
    (void)account->replace_status_if(unknown, status_from_token(has));
    snap = account->account_status_snapshot();
  }
  if (snap.state == "signed_in" && !snap.user) {
    std::uint64_t g;
    {
      auto lock = account->signin_lock();
      g = account->generation_locked();
    }
    if (auto token = account->read_stored_token()) {
      fetch_profile_async(*account, *token, [account, g, snap, done](Result<AccountUser> user) {
        answering(done, [&] {
          if (user) {
            auto lock = account->signin_lock();
            if (account->generation_locked() == g && account->account_status_snapshot() == snap) {
              AccountStatus next = snap;
              next.user = *user;
              account->push_account_status(next);
            }
          }
          done(Answer(status_json(account->account_status_snapshot())));
        });
      });
      return;
    }
    snap = account->account_status_snapshot();
  }
  done(Answer(status_json(snap)));
}

void account_sign_in_async(std::shared_ptr<Account> account, AnswerLater done) {
  if (!account->signin_enabled) return done(err(std::string(kOffText)));
  // The generation moves only once a new code is here: until then an earlier sign-in goes on,
  // so no "waiting" is ever left without its poll.
  std::uint64_t before;
  {
    auto lock = account->signin_lock();
    before = account->generation_locked();
  }

  OrderedJson body = OrderedJson::object();
  body["client_name"] = account->client_name;
  body["platform"] = "linux";
  account->site_call_async(
      post_json(*account, "/api/v1/device/code", body), [account, before, done](Result<net::Response> r) {
        answering(done, [&] {
          if (!r) return done(err("network: " + r.error()));

          auto doc = website_json(*r);
          const Json* top = doc ? &*doc : nullptr;
          const Json* data = object_member(top, "data");
          auto device_code = text_member(data, "device_code");
          if (r->status == 200 && device_code) {
            std::uint64_t expires_in = count_member(data, "expires_in").value_or(600);
            std::uint64_t interval = count_member(data, "interval").value_or(5);
            if (interval == 0) interval = 1;
            AccountStatus waiting;
            waiting.state = "waiting";
            waiting.code = text_member(data, "user_code");
            waiting.verification_uri = text_member(data, "verification_uri");
            waiting.expires_at = saturating_add(account->clock().unix_seconds(), expires_in);
            {
              auto lock = account->signin_lock();
              // A cancel, sign-out or newer sign-in came while the code was asked for: theirs stands.
              if (account->generation_locked() != before) {
                lock.unlock();
                return done(Answer(status_json(account->account_status_snapshot())));
              }
              const std::uint64_t g = account->next_generation_locked();
              account->push_account_status(waiting);
              account->poll_started();
              auto run = std::make_shared<PollRun>(
                  account, g, *device_code, interval,
                  account->clock().now() + std::chrono::seconds(std::min(expires_in, kMaxWaitSeconds)));
              if (!arm_wait_locked(run)) {
                account->set_sign_in_failed("error", std::string(kPollErrorDefault));
                lock.unlock();
                run.reset();
                return done(err(std::string(kPollErrorDefault)));
              }
            }
            // The approval page opens only on the website's own origin, never one that merely
            // begins with its text.
            if (auto complete = text_member(data, "verification_uri_complete")) {
              auto origin = link_origin(*complete);
              if (origin && origin == link_origin(account->site_url) && account->links().open_browser)
                (void)account->links().open_browser(*complete);
            }
            return done(Answer(status_json(waiting)));
          }

          std::string message = text_member(top, "message").value_or(std::string(kNoCodeDefault));
          {
            auto lock = account->signin_lock();
            // An earlier code still waiting keeps its poll and its view; the refusal is answered.
            if (account->generation_locked() == before && account->account_status_snapshot().state != "waiting")
              account->set_sign_in_failed(r->status == 429 ? "throttled" : "error", message);
          }
          done(err(std::move(message)));
        });
      });
}

void account_sign_out_async(std::shared_ptr<Account> account, AnswerLater done) {
  if (!account->signin_enabled) return done(Answer(status_json(account->account_status_snapshot())));
  std::optional<std::string> token;
  std::uint64_t g;
  AccountStatus out;
  out.state = "signed_out";
  {
    auto lock = account->signin_lock();
    g = account->next_generation_locked();
    token = account->read_stored_token();
    // The token goes before the website is told, so no poll can bring it back meanwhile.
    account->delete_stored_token();
    if (!token) account->push_account_status(out);
  }
  if (!token) return done(Answer(status_json(out)));
  site_logout_async(*account, *token, [account, g, out, done](bool told) mutable {
    answering(done, [&] {
      if (!told) {
        out.reason = "offline_signout";
        out.message = offline_signout_text(*account);
      }
      {
        auto lock = account->signin_lock();
        if (account->generation_locked() == g) account->push_account_status(out);
      }
      done(Answer(status_json(out)));
    });
  });
}

CommandResult vt_account_status(Account& account) {
  return wait_for([a = account.shared_from_this()](AnswerLater done) { account_status_async(a, std::move(done)); });
}

CommandResult vt_account_sign_in(Account& account) {
  return wait_for([a = account.shared_from_this()](AnswerLater done) { account_sign_in_async(a, std::move(done)); });
}

CommandResult vt_account_sign_out(Account& account) {
  return wait_for([a = account.shared_from_this()](AnswerLater done) { account_sign_out_async(a, std::move(done)); });
}

CommandResult vt_account_cancel(Account& account) {
  if (!account.signin_enabled) return Answer(status_json(account.account_status_snapshot()));
  auto lock = account.signin_lock();
  account.next_generation_locked();
  AccountStatus s = status_from_token(account.read_stored_token().has_value());
  account.push_account_status(s);
  return Answer(status_json(s));
}

CommandResult vt_account_open_device(Account& account) {
  if (!account.signin_enabled) return err(std::string(kOffText));
  AccountStatus snap = account.account_status_snapshot();
  if (!snap.code || snap.state != "waiting") return err("no code is waiting");
  const std::string url = account.site_url + "/device?code=" + code_chars(*snap.code);
  if (!account.links().open_browser) return err("error: no program to open links with");
  if (Status s = account.links().open_browser(url); !s) return std::move(s).take_error();
  return Answer(Json(nullptr));
}

}  // namespace vt::account
