#include "platform/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>

#include "common/unique_fd.h"

namespace vt::platform {
namespace {

// Avahi's own wording of an error code.
std::string avahi_text(int code) { return std::string("mdns: ") + avahi_strerror(code); }

// "_x._tcp.local." into Avahi's type "_x._tcp" and domain "local".
std::pair<std::string, std::string> split_type(std::string type) {
  if (!type.empty() && type.back() == '.') type.pop_back();
  std::size_t dot = type.find('.');
  if (dot != std::string::npos) dot = type.find('.', dot + 1);
  if (dot == std::string::npos) return {type, ""};
  return {type.substr(0, dot), type.substr(dot + 1)};
}

bool interface_is_loopback(int index) {
  std::array<char, IF_NAMESIZE> name{};
  if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), name.data())) return false;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), sizeof req.ifr_name);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return false;
  return (req.ifr_flags & IFF_LOOPBACK) != 0;
}

std::optional<IpAddress> to_ip(const AvahiAddress& a) {
  if (a.proto == AVAHI_PROTO_INET) {
    boost::asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), &a.data.ipv4.address, 4);
    return IpAddress(boost::asio::ip::address_v4(b));
  }
  if (a.proto == AVAHI_PROTO_INET6) {
    boost::asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), a.data.ipv6.address, 16);
    return IpAddress(boost::asio::ip::address_v6(b));
  }
  return std::nullopt;
}

// Holds the threaded poll's lock: every call into the client from outside Avahi's thread.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
  ~PollLock() { avahi_threaded_poll_unlock(poll_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

// What a registration waits for: the group's state as Avahi's thread reports it.
struct GroupWatch {
  std::mutex mu;
  std::condition_variable cv;
  AvahiEntryGroupState state = AVAHI_ENTRY_GROUP_UNCOMMITED;
  int error = AVAHI_OK;
};

void group_changed(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
  auto* watch = static_cast<GroupWatch*>(data);
  const int error = state == AVAHI_ENTRY_GROUP_FAILURE ? avahi_client_errno(avahi_entry_group_get_client(g)) : AVAHI_OK;
  std::lock_guard lock(watch->mu);
  watch->state = state;
  watch->error = error;
  watch->cv.notify_all();
}

// One service seen by a browse, from its resolution to the end of its address records.
struct Lookup {
  struct BrowseState* browse = nullptr;
  AvahiServiceResolver* resolver = nullptr;
  std::array<AvahiRecordBrowser*, 2> records{};  // A, AAAA
  int records_left = 0;
  bool found = false;  // the resolver stays open and may report again; the first counts
  std::optional<IpAddress> resolver_addr;
  MdnsResolved service;
};

struct BrowseState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MdnsResolved> ready;
  bool failed = false;
  // Touched only on Avahi's thread or under the poll lock.
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::list<Lookup> lookups;

  void fail() {
    std::lock_guard lock(mu);
    failed = true;
    cv.notify_all();
  }
};

// A browse follows at most this many services (a flood of announcements cannot grow it).
constexpr std::size_t kMaxLookups = 1024;

void finish_lookup(Lookup& l) {
  // The daemon keeps a cache per protocol, so one record can come twice: each address once.
  auto& addrs = l.service.addresses;
  std::vector<IpAddress> once;
  for (const auto& a : addrs)
    if (std::find(once.begin(), once.end(), a) == once.end()) once.push_back(a);
  addrs = std::move(once);
  if (addrs.empty() && l.resolver_addr) addrs.push_back(*l.resolver_addr);
  l.service.on_loopback = interface_is_loopback(l.service.interface_index);
  std::lock_guard lock(l.browse->mu);
  l.browse->ready.push_back(std::move(l.service));
  l.browse->cv.notify_all();
}

void record_event(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*,
                  uint16_t, uint16_t type, const void* rdata, size_t size, AvahiLookupResultFlags, void* data) {
  auto* l = static_cast<Lookup*>(data);
  if (l->records_left <= 0) return;
  if (event == AVAHI_BROWSER_NEW) {
    if (type == AVAHI_DNS_TYPE_A && size == 4) {
      boost::asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), rdata, 4);
      l->service.addresses.emplace_back(boost::asio::ip::address_v4(b));
    } else if (type == AVAHI_DNS_TYPE_AAAA && size == 16) {
      boost::asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), rdata, 16);
      l->service.addresses.emplace_back(boost::asio::ip::address_v6(b));
    }
    return;
  }
  if (event == AVAHI_BROWSER_REMOVE) return;
  // The cache's end (or the browser's failure) closes this record type.
  if (--l->records_left == 0) finish_lookup(*l);
}

void resolved(AvahiServiceResolver*, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event, const char* name,
              const char* type, const char* domain, const char* host, const AvahiAddress* address, uint16_t port,
              AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
  auto* l = static_cast<Lookup*>(data);
  if (event != AVAHI_RESOLVER_FOUND || l->found || !host) return;
  l->found = true;
  l->service.full_name = std::string(name) + "." + type + "." + domain + ".";
  l->service.host = host;
  l->service.port = port;
  l->service.interface_index = iface;
  if (address) l->resolver_addr = to_ip(*address);
  for (AvahiStringList* t = txt; t; t = avahi_string_list_get_next(t)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(t, &key, &value, &size) != 0) continue;
    std::optional<std::string> v;
    if (value) v = std::string(value, size);
    l->service.txt.emplace_back(key ? key : "", std::move(v));
    avahi_free(key);
    avahi_free(value);
  }
  // The resolver names one address; the host's whole set is in the daemon's cache.
  AvahiClient* client = l->browse->client;
  l->records_left = 2;
  const std::array<uint16_t, 2> types{AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA};
  for (std::size_t i = 0; i < 2; ++i) {
    l->records[i] = avahi_record_browser_new(client, iface, AVAHI_PROTO_UNSPEC, host, AVAHI_DNS_CLASS_IN, types[i],
                                             static_cast<AvahiLookupFlags>(0), record_event, l);
    if (!l->records[i] && --l->records_left == 0) finish_lookup(*l);
  }
}

void service_event(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                   const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
  auto* b = static_cast<BrowseState*>(data);
  if (event == AVAHI_BROWSER_FAILURE) return b->fail();
  if (event != AVAHI_BROWSER_NEW || b->lookups.size() >= kMaxLookups) return;
  Lookup& l = b->lookups.emplace_back();
  l.browse = b;
  l.resolver = avahi_service_resolver_new(b->client, iface, proto, name, type, domain, AVAHI_PROTO_UNSPEC,
                                          static_cast<AvahiLookupFlags>(0), resolved, &l);
  if (!l.resolver) b->lookups.pop_back();
}

void free_browse(BrowseState& b) {
  for (Lookup& l : b.lookups) {
    if (l.resolver) avahi_service_resolver_free(l.resolver);
    for (AvahiRecordBrowser* r : l.records)
      if (r) avahi_record_browser_free(r);
  }
  b.lookups.clear();
  if (b.browser) avahi_service_browser_free(b.browser);
  b.browser = nullptr;
}

class AvahiMdns;

class AvahiBrowse final : public MdnsBrowse {
 public:
  AvahiBrowse(std::shared_ptr<AvahiMdns> owner, std::unique_ptr<BrowseState> state);
  ~AvahiBrowse() override;
  std::optional<MdnsResolved> next(std::chrono::milliseconds limit) override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, limit, [&] { return !state_->ready.empty() || state_->failed; });
    if (state_->ready.empty()) return std::nullopt;
    MdnsResolved out = std::move(state_->ready.front());
    state_->ready.pop_front();
    return out;
  }

 private:
  std::shared_ptr<AvahiMdns> owner_;
  std::unique_ptr<BrowseState> state_;
};

class AvahiMdns final : public Mdns, public std::enable_shared_from_this<AvahiMdns> {
 public:
  AvahiMdns() = default;
  ~AvahiMdns() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    for (auto& [name, group] : groups_) avahi_entry_group_free(group.group);
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }
  AvahiMdns(const AvahiMdns&) = delete;
  AvahiMdns& operator=(const AvahiMdns&) = delete;

  Status start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return err(avahi_text(AVAHI_ERR_NO_MEMORY));
    int error = AVAHI_OK;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
    if (!client_) return err(avahi_text(error));
    if (avahi_threaded_poll_start(poll_) < 0) return err(avahi_text(AVAHI_ERR_FAILURE));
    return {};
  }

  Status register_service(const MdnsOffer& offer, bool replace) override {
    if (auto ok = mdns_check_offer(offer); !ok) return ok;
    const std::string full = offer.full_name();
    auto watch = std::make_shared<GroupWatch>();
    AvahiEntryGroup* g = nullptr;
    {
      PollLock lock(poll_);
      if (auto it = groups_.find(full); replace && it != groups_.end()) {
        avahi_entry_group_free(it->second.group);
        groups_.erase(it);
      }
      g = avahi_entry_group_new(client_, group_changed, watch.get());
      if (!g) return err(avahi_text(avahi_client_errno(client_)));
      auto fail = [&](int code) {
        avahi_entry_group_free(g);
        return err(avahi_text(code));
      };
      std::string host = offer.host;
      if (!host.empty() && host.back() == '.') host.pop_back();
      for (const auto& text : offer.addresses) {
        AvahiAddress a{};
        if (!avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &a)) return fail(AVAHI_ERR_INVALID_ADDRESS);
        if (int r = avahi_entry_group_add_address(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                                  host.c_str(), &a);
            r < 0)
          return fail(r);
      }
      AvahiStringList* txt = nullptr;
      for (auto it = offer.txt.rbegin(); it != offer.txt.rend(); ++it)
        txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
      auto [type, domain] = split_type(offer.type);
      int r = avahi_entry_group_add_service_strlst(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                   static_cast<AvahiPublishFlags>(0), offer.instance.c_str(),
                                                   type.c_str(), domain.empty() ? nullptr : domain.c_str(),
                                                   host.c_str(), offer.port, txt);
      avahi_string_list_free(txt);
      if (r < 0) return fail(r);
      if (int c = avahi_entry_group_commit(g); c < 0) return fail(c);
      groups_[full] = Group{g, watch};
    }
    // Probing takes about a second; a daemon that never answers is given a time limit.
    int outcome = AVAHI_OK;
    {
      std::unique_lock lock(watch->mu);
      const bool settled = watch->cv.wait_for(lock, kRegisterTimeout, [&] {
        return watch->state == AVAHI_ENTRY_GROUP_ESTABLISHED || watch->state == AVAHI_ENTRY_GROUP_COLLISION ||
               watch->state == AVAHI_ENTRY_GROUP_FAILURE;
      });
      if (!settled) outcome = AVAHI_ERR_TIMEOUT;
      else if (watch->state == AVAHI_ENTRY_GROUP_COLLISION) outcome = AVAHI_ERR_COLLISION;
      else if (watch->state == AVAHI_ENTRY_GROUP_FAILURE) outcome = watch->error == AVAHI_OK ? AVAHI_ERR_FAILURE : watch->error;
    }
    if (outcome == AVAHI_OK) return {};
    PollLock lock(poll_);
    if (auto it = groups_.find(full); it != groups_.end() && it->second.group == g) {
      avahi_entry_group_free(g);
      groups_.erase(it);
    }
    return err(avahi_text(outcome));
  }

  void unregister(const std::string& full_name) override {
    PollLock lock(poll_);
    auto it = groups_.find(full_name);
    if (it == groups_.end()) return;
    avahi_entry_group_free(it->second.group);  // Avahi sends the goodbyes
    groups_.erase(it);
  }

  Result<std::unique_ptr<MdnsBrowse>> browse(const std::string& service_type) override {
    auto state = std::make_unique<BrowseState>();
    auto [type, domain] = split_type(service_type);
    {
      PollLock lock(poll_);
      state->client = client_;
      state->browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                                 domain.empty() ? nullptr : domain.c_str(),
                                                 static_cast<AvahiLookupFlags>(0), service_event, state.get());
      if (!state->browser) return err(avahi_text(avahi_client_errno(client_)));
    }
    return std::unique_ptr<MdnsBrowse>(std::make_unique<AvahiBrowse>(shared_from_this(), std::move(state)));
  }

  AvahiThreadedPoll* poll() const { return poll_; }

 private:
  static constexpr std::chrono::seconds kRegisterTimeout{10};
  struct Group {
    AvahiEntryGroup* group = nullptr;
    std::shared_ptr<GroupWatch> watch;  // the group's callback data lives as long as the group
  };
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::map<std::string, Group> groups_;  // under the poll lock
};

AvahiBrowse::AvahiBrowse(std::shared_ptr<AvahiMdns> owner, std::unique_ptr<BrowseState> state)
    : owner_(std::move(owner)), state_(std::move(state)) {}

AvahiBrowse::~AvahiBrowse() {
  PollLock lock(owner_->poll());
  free_browse(*state_);
}

}  // namespace

Status mdns_check_offer(const MdnsOffer& offer) {
  if (!avahi_is_valid_service_name(offer.instance.c_str())) return err(avahi_text(AVAHI_ERR_INVALID_SERVICE_NAME));
  auto [type, domain] = split_type(offer.type);
  if (!avahi_is_valid_service_type_strict(type.c_str())) return err(avahi_text(AVAHI_ERR_INVALID_SERVICE_TYPE));
  if (!domain.empty() && !avahi_is_valid_domain_name(domain.c_str())) return err(avahi_text(AVAHI_ERR_INVALID_DOMAIN_NAME));
  if (!avahi_is_valid_fqdn(offer.host.c_str()) && !avahi_is_valid_domain_name(offer.host.c_str()))
    return err(avahi_text(AVAHI_ERR_INVALID_HOST_NAME));
  for (const auto& text : offer.addresses) {
    AvahiAddress a{};
    if (!avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &a)) return err(avahi_text(AVAHI_ERR_INVALID_ADDRESS));
  }
  for (const auto& [key, value] : offer.txt)
    if (key.empty() || key.find('=') != std::string::npos || key.size() + value.size() + 1 > 255)
      return err(avahi_text(AVAHI_ERR_INVALID_RECORD));
  return {};
}

Result<std::shared_ptr<Mdns>> avahi_mdns() {
  auto m = std::make_shared<AvahiMdns>();
  if (auto ok = m->start(); !ok) return std::move(ok).take_error();
  return std::shared_ptr<Mdns>(std::move(m));
}

// ---- The scripted form ----

class ScriptedBrowse final : public MdnsBrowse {
 public:
  ScriptedBrowse(ScriptedMdns& owner, std::string type, std::vector<MdnsResolved> seen)
      : owner_(owner), type_(std::move(type)), seen_(std::move(seen)) {}
  ~ScriptedBrowse() override {
    std::lock_guard lock(owner_.mu_);
    --owner_.running_;
  }
  std::optional<MdnsResolved> next(std::chrono::milliseconds limit) override {
    if (next_ < seen_.size()) return seen_[next_++];
    std::lock_guard lock(owner_.mu_);
    owner_.waited_ += limit;
    return std::nullopt;
  }

 private:
  ScriptedMdns& owner_;
  std::string type_;
  std::vector<MdnsResolved> seen_;
  std::size_t next_ = 0;
};

Status ScriptedMdns::register_service(const MdnsOffer& offer, bool replace) {
  if (auto ok = mdns_check_offer(offer); !ok) return ok;
  std::lock_guard lock(mu_);
  if (fail_register_) {
    std::string text = std::move(*fail_register_);
    fail_register_.reset();
    return err("mdns: " + text);
  }
  const std::string full = offer.full_name();
  if (offers_.contains(full) && !replace) return err(avahi_text(AVAHI_ERR_COLLISION));
  offers_[full] = offer;
  return {};
}

void ScriptedMdns::unregister(const std::string& full_name) {
  std::lock_guard lock(mu_);
  unregistered_.push_back(full_name);
  offers_.erase(full_name);
}

Result<std::unique_ptr<MdnsBrowse>> ScriptedMdns::browse(const std::string& type) {
  std::vector<MdnsResolved> seen;
  {
    std::lock_guard lock(mu_);
    if (fail_browse_) {
      std::string text = std::move(*fail_browse_);
      fail_browse_.reset();
      return err("mdns: " + text);
    }
    ++started_;
    ++running_;
    seen = network_;
  }
  return std::unique_ptr<MdnsBrowse>(std::make_unique<ScriptedBrowse>(*this, type, std::move(seen)));
}

void ScriptedMdns::announce(MdnsResolved service) {
  std::lock_guard lock(mu_);
  network_.push_back(std::move(service));
}
void ScriptedMdns::fail_next_register(std::string text) {
  std::lock_guard lock(mu_);
  fail_register_ = std::move(text);
}
void ScriptedMdns::fail_next_browse(std::string text) {
  std::lock_guard lock(mu_);
  fail_browse_ = std::move(text);
}
std::map<std::string, MdnsOffer> ScriptedMdns::offers() const {
  std::lock_guard lock(mu_);
  return offers_;
}
std::vector<std::string> ScriptedMdns::unregistered() const {
  std::lock_guard lock(mu_);
  return unregistered_;
}
int ScriptedMdns::browses_started() const {
  std::lock_guard lock(mu_);
  return started_;
}
int ScriptedMdns::browses_running() const {
  std::lock_guard lock(mu_);
  return running_;
}
std::chrono::milliseconds ScriptedMdns::waited() const {
  std::lock_guard lock(mu_);
  return waited_;
}
std::chrono::steady_clock::time_point ScriptedMdns::now() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point{} + waited_;
}

}  // namespace vt::platform
