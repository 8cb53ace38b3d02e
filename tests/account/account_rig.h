#pragma once
// An account wired to test links: the scripted credential store, a clock that records the
// poll's waits and never sleeps, and recorders for pushes and opened addresses. Website calls
// go to a scripted answer table, or (when `send` is left empty) through the real client.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/account_state.h"
#include "account/sign_in.h"
#include "shell/shell_config.h"

namespace vt::account::testing {

class FakeClock final : public PollClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  std::uint64_t unix_seconds() override { return 1'700'000'000; }
  // Moves the time to `until` at once and fires there; a stopped clock keeps every wait
  // armed until it is cut.
  Result<std::function<void()>> after(std::chrono::steady_clock::time_point until,
                                      std::function<void()> fire) override {
    {
      std::lock_guard l(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - now_).count());
      if (!stopped_) {
        if (until > now_) now_ = until;
      } else {
        auto armed = std::make_shared<std::function<void()>>(std::move(fire));
        return std::function<void()>([armed] {
          if (auto f = std::exchange(*armed, nullptr)) f();
        });
      }
    }
    fire();
    return std::function<void()>([] {});
  }
  void stop() {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  std::vector<long long> waits() {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::vector<long long> waits_;
  bool stopped_ = false;
};

// Website answers by path: each call takes the next; the last one repeats.
class ScriptedSite {
 public:
  void answer(const std::string& path, long status, const std::string& body) {
    std::lock_guard l(mu_);
    net::Response r;
    r.status = status;
    r.body = body;
    answers_[path].push_back(Result<net::Response>(std::move(r)));
  }
  void fail(const std::string& path, const std::string& error) {
    std::lock_guard l(mu_);
    answers_[path].push_back(Result<net::Response>(err(error)));
  }
  Result<net::Response> send(const net::Request& req) {
    std::lock_guard l(mu_);
    requests_.push_back(req);
    auto slash = req.url.find('/', req.url.find("://") + 3);
    std::string path = slash == std::string::npos ? "/" : req.url.substr(slash);
    auto& q = answers_[path];
    if (q.empty()) return err("no answer scripted for " + path);
    auto r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }
  std::vector<net::Request> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::size_t count(const std::string& suffix) {
    std::size_t n = 0;
    for (auto& r : requests())
      if (r.url.ends_with(suffix)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Result<net::Response>>> answers_;
  std::vector<net::Request> requests_;
};

struct Rig {
  std::shared_ptr<platform::ScriptedCredentialStore> store = std::make_shared<platform::ScriptedCredentialStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ScriptedSite> site = std::make_shared<ScriptedSite>();
  std::mutex mu;
  std::vector<std::string> pushes;
  std::vector<std::string> opened;
  std::optional<std::string> open_refusal;  // set: the browser does not open, with this error
  std::shared_ptr<Account> account;

  // `real_site`: website calls go through the real client to `site_url`.
  explicit Rig(std::string site_url = "https://site.test", bool real_site = false, bool signin = true,
               std::size_t cloud_body_limit = 200u * 1024 * 1024,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    AccountSettings s;
    s.site_url = std::move(site_url);
    s.token_prefix = "vtb_";
    s.service = "com.veltrane.brevan";
    s.version = "0.11.0";
    s.timeout = timeout;
    s.cloud_body_limit = cloud_body_limit;
    AccountLinks links;
    links.store = store;
    links.clock = clock;
    if (!real_site) links.send = [site = site](const net::Request& r) { return site->send(r); };
    links.push = [this](const std::string& script) {
      std::lock_guard l(mu);
      pushes.push_back(script);
    };
    links.open_browser = [this](const std::string& url) -> Status {
      std::lock_guard l(mu);
      if (open_refusal) return err(*open_refusal);
      opened.push_back(url);
      return {};
    };
    shell::ShellConfig cfg;
    cfg.name = "Brevan";
    if (!signin) cfg.account = false;
    account = std::make_shared<Account>(cfg, "desk", s, std::move(links));
  }
  ~Rig() {
    if (account) {
      account->next_generation();
      account->wait_polls_ended(std::chrono::seconds(30));
    }
  }

  platform::CredentialKey key() const { return account->token_key(); }
  // The pushed statuses, parsed.
  std::vector<nlohmann::json> pushed() {
    std::lock_guard l(mu);
    std::vector<nlohmann::json> out;
    const std::string head = "window.__vtDesktopAccount&&window.__vtDesktopAccount(";
    for (auto& p : pushes) out.push_back(nlohmann::json::parse(p.substr(head.size(), p.size() - head.size() - 1)));
    return out;
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard l(mu);
    return opened;
  }
  nlohmann::json status() { return nlohmann::json::parse(status_json(account->account_status_snapshot()).dump()); }
  bool finish() { return account->wait_polls_ended(std::chrono::seconds(30)); }
};

}  // namespace vt::account::testing
