#pragma once
// Multicast DNS service discovery, shared by live sessions, render nodes and scanners: offers
// registered under a host name of their own, and browses of a service type whose resolved
// services are read as events with a time limit. The program's form talks to the system's
// avahi-daemon through libavahi-client on a thread of Avahi's own; tests use the scripted form.
// Every failure reads "mdns: " and the library's own text.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"

namespace vt::platform {

using IpAddress = boost::asio::ip::address;

// One service to announce, with the host name whose address records go with it.
struct MdnsOffer {
  std::string type;       // "_vtbrevan._tcp.local."
  std::string instance;   // the instance label
  std::string host;       // "name.local." (no reverse records are published for it)
  std::vector<std::string> addresses;  // address texts the host name maps to
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;

  std::string full_name() const { return instance + "." + type; }
};

// A resolved service: everything the daemon holds of it on one interface.
struct MdnsResolved {
  std::string full_name;  // instance, ".", type (with its trailing dot)
  std::string host;
  std::uint16_t port = 0;
  // Every A and AAAA record of the host name, in the order the daemon gave them.
  std::vector<IpAddress> addresses;
  // TXT properties as announced: a key without "=" has no value.
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;
  int interface_index = 0;
  bool on_loopback = false;  // resolved on this computer's loopback interface
};

// One running browse of a service type; it stops when the object goes.
class MdnsBrowse {
 public:
  virtual ~MdnsBrowse() = default;
  // The next resolved service within `limit`; none when the time is up or the browse failed.
  virtual std::optional<MdnsResolved> next(std::chrono::milliseconds limit) = 0;
};

class Mdns {
 public:
  virtual ~Mdns() = default;
  // Announces the offer and waits until the daemon reports it established. An offer of the same
  // full name that this object holds is withdrawn first when `replace` is set, else the new one
  // collides with it.
  virtual Status register_service(const MdnsOffer& offer, bool replace) = 0;
  // Withdraws an offer by its full name; the outcome is not awaited. Unknown names are ignored.
  virtual void unregister(const std::string& full_name) = 0;
  virtual Result<std::unique_ptr<MdnsBrowse>> browse(const std::string& type) = 0;
};

// Checks the offer's names and addresses as the daemon would, without one.
Status mdns_check_offer(const MdnsOffer& offer);

// A client of the system's avahi-daemon (over the system bus that DBUS_SYSTEM_BUS_ADDRESS names,
// else the standard one). Fails "mdns: " and Avahi's text when there is no daemon. Once made it
// outlives the daemon's restarts: its offers are registered again and its browses go on when
// the daemon returns; meanwhile registering and browsing fail "mdns: ".
Result<std::shared_ptr<Mdns>> avahi_mdns();

// An in-memory daemon that tests drive: offers are recorded, browses hand out the services
// pushed to the scripted network, and waiting without an event moves a test clock.
class ScriptedMdns final : public Mdns {
 public:
  Status register_service(const MdnsOffer& offer, bool replace) override;
  void unregister(const std::string& full_name) override;
  Result<std::unique_ptr<MdnsBrowse>> browse(const std::string& type) override;

  // Every browse started from now on sees these services first, in order.
  void announce(MdnsResolved service);
  // The next registration, or browse start, fails with this text ("mdns: " is added).
  void fail_next_register(std::string text);
  void fail_next_browse(std::string text);

  std::map<std::string, MdnsOffer> offers() const;
  std::vector<std::string> unregistered() const;
  int browses_started() const;
  int browses_running() const;
  // The sum of the limits of every wait that found nothing: the time the browses waited.
  std::chrono::milliseconds waited() const;
  // A clock that only those waits move, for the browse loop under test.
  std::chrono::steady_clock::time_point now() const;

 private:
  friend class ScriptedBrowse;
  mutable std::mutex mu_;
  std::map<std::string, MdnsOffer> offers_;
  std::vector<std::string> unregistered_;
  std::vector<MdnsResolved> network_;
  std::optional<std::string> fail_register_, fail_browse_;
  int started_ = 0, running_ = 0;
  std::chrono::milliseconds waited_{0};
};

}  // namespace vt::platform
