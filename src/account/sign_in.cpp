#include "account/sign_in.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "common/thread_name.h"
#include "shell/shell_info.h"

namespace vt::account {
namespace {

using shell::Answer;
using shell::CommandResult;

// A deadline further off than this is as good as never; it keeps time points from overflowing.
constexpr std::uint64_t kMaxWaitSeconds = 10ull * 365 * 24 * 3600;

std::string json_body(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

http::Request post_json(const Account& account, std::string_view path, const OrderedJson& body) {
  http::Request req;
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

bool site_logout(Account& account, const std::string& token) {
  http::Request req;
  req.method = "POST";
  req.url = account.site_url + "/api/v1/logout";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto r = account.site_call(req);
  if (!r) return false;
  return r->status < 300 || r->status == 401;
}

CommandResult vt_account_status(Account& account) {
  AccountStatus snap = account.account_status_snapshot();
  if (snap.state == "unknown") {
    bool has = account.read_stored_token().has_value();
    AccountStatus unknown;
    unknown.state = "unknown";
    // Settled only while nothing else has changed it meanwhile.
    (void)account.replace_status_if(unknown, status_from_token(has));
    snap = account.account_status_snapshot();
  }
  if (snap.state == "signed_in" && !snap.user) {
    std::uint64_t g;
    {
      auto lock = account.signin_lock();
      g = account.generation_locked();
    }
    if (auto token = account.read_stored_token()) {
      if (auto user = fetch_profile(account, *token)) {
        auto lock = account.signin_lock();
        AccountStatus now = account.account_status_snapshot();
        if (account.generation_locked() == g && now == snap) {
          AccountStatus next = snap;
          next.user = *user;
          account.push_account_status(next);
        }
      }
    }
    snap = account.account_status_snapshot();
  }
  return Answer(status_json(snap));
}

CommandResult vt_account_sign_in(Account& account) {
  if (!account.signin_enabled) return err(std::string(kOffText));
  // The generation moves only once a new code is here: until then an earlier sign-in goes on,
  // so no "waiting" is ever left without its poll.
  std::uint64_t before;
  {
    auto lock = account.signin_lock();
    before = account.generation_locked();
  }

  OrderedJson body = OrderedJson::object();
  body["client_name"] = account.client_name;
  body["platform"] = "linux";
  auto r = account.site_call(post_json(account, "/api/v1/device/code", body));
  if (!r) return err("network: " + r.error());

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
    waiting.expires_at = saturating_add(account.clock().unix_seconds(), expires_in);
    {
      auto lock = account.signin_lock();
      // A cancel, sign-out or newer sign-in came while the code was asked for: theirs stands.
      if (account.generation_locked() != before) return Answer(status_json(account.account_status_snapshot()));
      const std::uint64_t g = account.next_generation_locked();
      account.push_account_status(waiting);
      account.poll_started();
      try {
        std::thread(device_poll_thread, account.shared_from_this(), g, *device_code, interval, expires_in).detach();
      } catch (const std::system_error&) {
        account.poll_ended();
        account.set_sign_in_failed("error", std::string(kPollErrorDefault));
        return err(std::string(kPollErrorDefault));
      }
    }
    // The approval page opens only on the website's own origin, never one that merely
    // begins with its text.
    if (auto complete = text_member(data, "verification_uri_complete")) {
      auto origin = link_origin(*complete);
      if (origin && origin == link_origin(account.site_url) && account.links().open_browser)
        (void)account.links().open_browser(*complete);
    }
    return Answer(status_json(waiting));
  }

  std::string message = text_member(top, "message").value_or(std::string(kNoCodeDefault));
  {
    auto lock = account.signin_lock();
    // An earlier code still waiting keeps its poll and its view; the refusal is answered.
    if (account.generation_locked() == before && account.account_status_snapshot().state != "waiting")
      account.set_sign_in_failed(r->status == 429 ? "throttled" : "error", message);
  }
  return err(std::move(message));
}

void device_poll_thread(std::shared_ptr<Account> account, std::uint64_t g, std::string device_code,
                        std::uint64_t interval, std::uint64_t expires_in) {
  set_thread_name("vt-signin");
  struct Ended {
    Account& a;
    ~Ended() { a.poll_ended(); }
  } ended{*account};

  using Clock = std::chrono::steady_clock;
  PollClock& clock = account->clock();
  const Clock::time_point deadline = clock.now() + std::chrono::seconds(std::min(expires_in, kMaxWaitSeconds));

  OrderedJson body = OrderedJson::object();
  body["device_code"] = device_code;

  for (;;) {
    {
      auto lock = account->signin_lock();
      if (account->generation_locked() != g) return;
      const Clock::time_point now = clock.now();
      bool to_deadline = true;
      Clock::time_point until = deadline;
      if (now < deadline && interval < kMaxWaitSeconds && std::chrono::seconds(interval) < deadline - now) {
        until = now + std::chrono::seconds(interval);
        to_deadline = false;
      }
      account->wait_poll(lock, g, until);
      if (account->generation_locked() != g) return;
      // A wait cut short by the deadline ends the attempt; it never polls early.
      if (to_deadline) {
        account->set_sign_in_failed("expired", std::string(kExpiredText));
        return;
      }
    }

    auto r = account->site_call(post_json(*account, "/api/v1/device/token", body));
    if (!r) continue;  // the same interval again, until the deadline
    auto doc = website_json(*r);
    const Json* top = doc ? &*doc : nullptr;

    auto lock = account->signin_lock();
    if (account->generation_locked() != g) return;
    if (r->status != 200) {
      const std::string code = text_member(top, "code").value_or("");
      if (code == "authorization_pending") continue;
      if (code == "slow_down") {
        auto asked = count_member(top, "interval");
        interval = asked ? std::max(saturating_add(interval, 1), *asked) : saturating_add(interval, 5);
        continue;
      }
      if (code == "access_denied") return account->set_sign_in_failed("denied", std::string(kDeniedText));
      if (code == "expired_token") return account->set_sign_in_failed("expired", std::string(kExpiredText));
      if (r->status == 429) {
        interval = saturating_add(interval, 5);
        continue;
      }
      return account->set_sign_in_failed("error", text_member(top, "message").value_or(std::string(kPollErrorDefault)));
    }

    auto token = text_member(object_member(top, "data"), "access_token");
    if (!token || !is_token(*token, account->settings.token_prefix))
      return account->set_sign_in_failed("error", std::string(kNoTokenText));

    if (auto failure = account->store_token(*token)) {
      lock.unlock();
      // The website drops a token that could not be kept, so none is left usable.
      (void)site_logout(*account, *token);
      lock.lock();
      if (account->generation_locked() == g)
        account->set_sign_in_failed("keystore", "This computer's credential store refused the sign-in (" +
                                                   platform::credential_error_text(*failure) + ").");
      return;
    }
    const AccountStatus stored_at = account->account_status_snapshot();
    lock.unlock();

    auto user = fetch_profile(*account, *token);
    lock.lock();
    if (account->generation_locked() != g || !(account->account_status_snapshot() == stored_at)) return;
    AccountStatus signed_in;
    signed_in.state = "signed_in";
    if (user) signed_in.user = *user;
    account->push_account_status(signed_in);
    return;
  }
}

CommandResult vt_account_cancel(Account& account) {
  if (!account.signin_enabled) return Answer(status_json(account.account_status_snapshot()));
  auto lock = account.signin_lock();
  account.next_generation_locked();
  AccountStatus s = status_from_token(account.read_stored_token().has_value());
  account.push_account_status(s);
  return Answer(status_json(s));
}

CommandResult vt_account_sign_out(Account& account) {
  if (!account.signin_enabled) return Answer(status_json(account.account_status_snapshot()));
  std::optional<std::string> token;
  std::uint64_t g;
  AccountStatus out;
  out.state = "signed_out";
  {
    auto lock = account.signin_lock();
    g = account.next_generation_locked();
    token = account.read_stored_token();
    // The token goes before the website is told, so no poll can bring it back meanwhile.
    account.delete_stored_token();
    if (!token) {
      account.push_account_status(out);
      return Answer(status_json(out));
    }
  }
  if (!site_logout(account, *token)) {
    out.reason = "offline_signout";
    out.message = offline_signout_text(account);
  }
  auto lock = account.signin_lock();
  if (account.generation_locked() == g) account.push_account_status(out);
  return Answer(status_json(out));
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
