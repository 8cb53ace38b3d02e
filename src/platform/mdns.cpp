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
#include <avahi-common/timeval.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <tuple>

#include "common/unique_fd.h"
#include "platform/library_gate.h"

namespace vt::platform {
namespace {

// Avahi's own wording of an error code.
std::string avahi_text(int code) { return std::string("mdns: ") + avahi_strerror(code); }

// Avahi's client library stands on its common one.
Status avahi_ready() {
  for (std::string_view lib : {kAvahiCommonLibrary, kAvahiClientLibrary})
    if (auto ready = need_library(lib, "mDNS"); !ready) return err("mdns: " + ready.error());
  return {};
}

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

  void set(AvahiEntryGroupState s, int e) {
    std::lock_guard lock(mu);
    state = s;
    error = e;
    cv.notify_all();
  }
};

void group_changed(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
  const int error = state == AVAHI_ENTRY_GROUP_FAILURE ? avahi_client_errno(avahi_entry_group_get_client(g)) : AVAHI_OK;
  static_cast<GroupWatch*>(data)->set(state, error);
}

struct Lookup;

// One of a lookup's two record browsers (A, AAAA) and whether it has said it is done.
struct RecordWatch {
  Lookup* lookup = nullptr;
  AvahiRecordBrowser* browser = nullptr;
  bool done = false;
};

// One service seen by a browse, from its resolution to the end of its address records.
struct Lookup {
  struct BrowseState* browse = nullptr;
  AvahiServiceResolver* resolver = nullptr;
  std::array<RecordWatch, 2> records{};  // A, AAAA
  bool found = false;     // the resolver stays open and may report again; the first counts
  bool finished = false;  // handed to the browse
  std::optional<IpAddress> resolver_addr;
  MdnsResolved service;
};

struct BrowseState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MdnsResolved> ready;
  bool failed = false;
  // Touched only on Avahi's thread or under the poll lock. The browser and its lookups belong
  // to the client of the moment: they go when the daemon does and start again when it returns.
  std::string type, domain;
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
  l.finished = true;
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

// A lookup ends when both record browsers are done. Each browser may first say its cache is
// exhausted, and Avahi often reports all of A before any of AAAA, so only a browser's own
// "all for now" (or its failure) closes it.
void record_done(RecordWatch& r) {
  r.done = true;
  Lookup& l = *r.lookup;
  if (!l.finished && l.records[0].done && l.records[1].done) finish_lookup(l);
}

void record_event(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*,
                  uint16_t, uint16_t type, const void* rdata, size_t size, AvahiLookupResultFlags, void* data) {
  auto& r = *static_cast<RecordWatch*>(data);
  if (r.done || r.lookup->finished) return;
  if (event == AVAHI_BROWSER_NEW) {
    if (type == AVAHI_DNS_TYPE_A && size == 4) {
      boost::asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), rdata, 4);
      r.lookup->service.addresses.emplace_back(boost::asio::ip::address_v4(b));
    } else if (type == AVAHI_DNS_TYPE_AAAA && size == 16) {
      boost::asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), rdata, 16);
      r.lookup->service.addresses.emplace_back(boost::asio::ip::address_v6(b));
    }
    return;
  }
  if (event == AVAHI_BROWSER_ALL_FOR_NOW || event == AVAHI_BROWSER_FAILURE) record_done(r);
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
  const std::array<uint16_t, 2> types{AVAHI_DNS_TYPE_A, AVAHI_DNS_TYPE_AAAA};
  for (std::size_t i = 0; i < 2; ++i) l->records[i].lookup = l;
  for (std::size_t i = 0; i < 2; ++i) {
    RecordWatch& r = l->records[i];
    r.browser = avahi_record_browser_new(client, iface, AVAHI_PROTO_UNSPEC, host, AVAHI_DNS_CLASS_IN, types[i],
                                         static_cast<AvahiLookupFlags>(0), record_event, &r);
    if (!r.browser) record_done(r);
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

// Starts the browse's service browser on `client`; false with Avahi's error when it cannot.
bool start_browser(BrowseState& b, AvahiClient* client) {
  b.client = client;
  b.browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b.type.c_str(),
                                        b.domain.empty() ? nullptr : b.domain.c_str(),
                                        static_cast<AvahiLookupFlags>(0), service_event, &b);
  return b.browser != nullptr;
}

// Frees the browse's Avahi objects; what it has found already stays to be read.
void free_browse(BrowseState& b) {
  for (Lookup& l : b.lookups) {
    if (l.resolver) avahi_service_resolver_free(l.resolver);
    for (RecordWatch& r : l.records)
      if (r.browser) avahi_record_browser_free(r.browser);
  }
  b.lookups.clear();
  if (b.browser) avahi_service_browser_free(b.browser);
  b.browser = nullptr;
  b.client = nullptr;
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

// The client of the system's daemon. It lives through the daemon's restarts: when the daemon
// goes, the client is made anew and waits for it (AVAHI_CLIENT_NO_FAIL); when it is back, every
// offer still held is registered again and every running browse starts browsing again. While it
// is away, registering and starting a browse fail as they would without a daemon.
class AvahiMdns final : public Mdns, public std::enable_shared_from_this<AvahiMdns> {
 public:
  AvahiMdns() = default;
  ~AvahiMdns() override {
    if (poll_) avahi_threaded_poll_stop(poll_);
    for (auto& [name, offer] : offers_)
      if (offer.group) avahi_entry_group_free(offer.group);
    if (client_) avahi_client_free(client_);
    if (retry_) poll_api()->timeout_free(retry_);
    if (poll_) avahi_threaded_poll_free(poll_);
  }
  AvahiMdns(const AvahiMdns&) = delete;
  AvahiMdns& operator=(const AvahiMdns&) = delete;

  Status start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return err(avahi_text(AVAHI_ERR_NO_MEMORY));
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    retry_ = api->timeout_new(api, nullptr, reconnect, this);
    if (!retry_) return err(avahi_text(AVAHI_ERR_NO_MEMORY));
    int error = AVAHI_OK;
    client_ = avahi_client_new(api, AVAHI_CLIENT_NO_FAIL, client_changed, this, &error);
    if (!client_) return err(avahi_text(error));
    // Made while the daemon is away: no handle, as without the flag; the next use tries again.
    if (!connected_) return err(avahi_text(AVAHI_ERR_NO_DAEMON));
    if (avahi_threaded_poll_start(poll_) < 0) return err(avahi_text(AVAHI_ERR_FAILURE));
    return {};
  }

  Status register_service(const MdnsOffer& offer, bool replace) override {
    if (auto ok = mdns_check_offer(offer); !ok) return ok;
    const std::string full = offer.full_name();
    std::shared_ptr<GroupWatch> watch;
    std::uint64_t id = 0;
    {
      PollLock lock(poll_);
      if (!connected_) return err(avahi_text(AVAHI_ERR_NO_DAEMON));
      if (auto it = offers_.find(full); it != offers_.end()) {
        // A name this object holds: replaced, or it collides as another host's would.
        if (!replace) return err(avahi_text(AVAHI_ERR_COLLISION));
        if (it->second.group) avahi_entry_group_free(it->second.group);
        offers_.erase(it);
      }
      Offer entry{offer, nullptr, nullptr, ++next_id_};
      if (int r = publish(entry); r < 0) return err(avahi_text(r));
      watch = entry.watch;
      id = entry.id;
      offers_.emplace(full, std::move(entry));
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
    if (auto it = offers_.find(full); it != offers_.end() && it->second.id == id) {
      if (it->second.group) avahi_entry_group_free(it->second.group);
      offers_.erase(it);
    }
    return err(avahi_text(outcome));
  }

  void unregister(const std::string& full_name) override {
    PollLock lock(poll_);
    auto it = offers_.find(full_name);
    if (it == offers_.end()) return;
    if (it->second.group) avahi_entry_group_free(it->second.group);  // Avahi sends the goodbyes
    offers_.erase(it);
  }

  Result<std::unique_ptr<MdnsBrowse>> browse(const std::string& service_type) override {
    auto state = std::make_unique<BrowseState>();
    std::tie(state->type, state->domain) = split_type(service_type);
    {
      PollLock lock(poll_);
      if (!connected_) return err(avahi_text(AVAHI_ERR_NO_DAEMON));
      if (!start_browser(*state, client_)) return err(avahi_text(avahi_client_errno(client_)));
      browses_.insert(state.get());
    }
    return std::unique_ptr<MdnsBrowse>(std::make_unique<AvahiBrowse>(shared_from_this(), std::move(state)));
  }

  AvahiThreadedPoll* poll() const { return poll_; }

  // Under the poll lock: the browse is ending.
  void forget(BrowseState* b) {
    free_browse(*b);
    browses_.erase(b);
  }

 private:
  static constexpr std::chrono::seconds kRegisterTimeout{10};
  static constexpr int kRetryMs = 1000;
  struct Offer {
    MdnsOffer offer;
    AvahiEntryGroup* group = nullptr;    // none while the daemon is away
    std::shared_ptr<GroupWatch> watch;   // the group's callback data lives as long as the group
    std::uint64_t id = 0;                // which registration made the entry
  };

  // Under the poll lock: a new group for the offer, committed. A negative Avahi error when the
  // daemon refuses it, and then no group.
  int publish(Offer& o) {
    o.watch = std::make_shared<GroupWatch>();
    AvahiEntryGroup* g = avahi_entry_group_new(client_, group_changed, o.watch.get());
    if (!g) return avahi_client_errno(client_);
    auto fail = [&](int code) {
      avahi_entry_group_free(g);
      return code;
    };
    std::string host = o.offer.host;
    if (!host.empty() && host.back() == '.') host.pop_back();
    for (const auto& text : o.offer.addresses) {
      AvahiAddress a{};
      if (!avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &a)) return fail(AVAHI_ERR_INVALID_ADDRESS);
      if (int r = avahi_entry_group_add_address(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                                host.c_str(), &a);
          r < 0)
        return fail(r);
    }
    AvahiStringList* txt = nullptr;
    for (auto it = o.offer.txt.rbegin(); it != o.offer.txt.rend(); ++it)
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    auto [type, domain] = split_type(o.offer.type);
    int r = avahi_entry_group_add_service_strlst(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 static_cast<AvahiPublishFlags>(0), o.offer.instance.c_str(),
                                                 type.c_str(), domain.empty() ? nullptr : domain.c_str(),
                                                 host.c_str(), o.offer.port, txt);
    avahi_string_list_free(txt);
    if (r < 0) return fail(r);
    if (int c = avahi_entry_group_commit(g); c < 0) return fail(c);
    o.group = g;
    return AVAHI_OK;
  }

  // On Avahi's thread (or in avahi_client_new, before the client is stored): `c` is the client.
  static void client_changed(AvahiClient* c, AvahiClientState state, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    self->client_ = c;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self->connected_ = true;
        self->restore();
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        self->connected_ = true;
        break;
      case AVAHI_CLIENT_CONNECTING:
        self->connected_ = false;
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went (or the bus broke): this client is done. Its objects go now; a new
        // client is made outside this callback, which runs inside the client's own dispatch.
        self->connected_ = false;
        self->drop(avahi_client_errno(c));
        self->retry_in(0);
        break;
    }
  }

  // Under the poll lock: every offer without a group registered again, every browse resumed.
  void restore() {
    for (auto& [name, offer] : offers_)
      if (!offer.group) publish(offer);  // a refusal waits for the next return
    for (BrowseState* b : browses_)
      if (!b->browser) start_browser(*b, client_);
  }

  // Under the poll lock: lets go of every object of the failed client, keeping what they stand for.
  void drop(int error) {
    for (auto& [name, offer] : offers_) {
      if (!offer.group) continue;
      avahi_entry_group_free(offer.group);
      offer.group = nullptr;
      offer.watch->set(AVAHI_ENTRY_GROUP_FAILURE, error == AVAHI_OK ? AVAHI_ERR_DISCONNECTED : error);
    }
    for (BrowseState* b : browses_) free_browse(*b);
  }

  void retry_in(int ms) {
    timeval tv{};
    avahi_elapse_time(&tv, ms, 0);
    avahi_threaded_poll_get(poll_)->timeout_update(retry_, &tv);
  }

  // On Avahi's thread: the failed client is replaced by one that waits for the daemon.
  static void reconnect(AvahiTimeout*, void* data) {
    auto* self = static_cast<AvahiMdns*>(data);
    self->poll_api()->timeout_update(self->retry_, nullptr);
    if (self->client_) avahi_client_free(self->client_);
    self->client_ = nullptr;
    int error = AVAHI_OK;
    AvahiClient* c = avahi_client_new(self->poll_api(), AVAHI_CLIENT_NO_FAIL, client_changed, self, &error);
    self->client_ = c;
    if (!c) self->retry_in(kRetryMs);  // no bus for now
  }

  const AvahiPoll* poll_api() const { return avahi_threaded_poll_get(poll_); }

  AvahiThreadedPoll* poll_ = nullptr;
  // The rest under the poll lock.
  AvahiClient* client_ = nullptr;
  AvahiTimeout* retry_ = nullptr;
  bool connected_ = false;  // the daemon is there
  std::map<std::string, Offer> offers_;
  std::set<BrowseState*> browses_;
  std::uint64_t next_id_ = 0;
};

AvahiBrowse::AvahiBrowse(std::shared_ptr<AvahiMdns> owner, std::unique_ptr<BrowseState> state)
    : owner_(std::move(owner)), state_(std::move(state)) {}

AvahiBrowse::~AvahiBrowse() {
  PollLock lock(owner_->poll());
  owner_->forget(state_.get());
}

}  // namespace

Status mdns_check_offer(const MdnsOffer& offer) {
  if (auto ready = avahi_ready(); !ready) return ready;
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
  if (auto ready = avahi_ready(); !ready) return std::move(ready).take_error();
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
