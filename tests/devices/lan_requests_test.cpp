// Requests carried to the local network, against stand-ins on addresses of a small private
// network. Each test runs again in a network namespace of its own (unshare -n) whose loopback
// holds 10.231.0.1 and fd00:231::1, so nothing leaves the test and the addresses pass the
// local-network test that loopback does not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "devices/machines.h"
#include "devices/mtconnect.h"
#include "devices/scanners.h"
#include "support/keyring_daemon.h"
#include "support/private_lan.h"
#include "support/rerun_self.h"
#include "support/scratch_dir.h"

namespace vt::devices {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using vt::testing::bring_up_lan;
using vt::testing::in_lan;
using vt::testing::kV4;
using vt::testing::kV6;
using vt::testing::LanPeer;
using HostPeer = LanPeer;

// Runs the named test again inside its own network, or answers false when this is that run.
bool rerun_in_lan(const std::string& test) {
  if (in_lan()) return false;
  // Answering true after the failure makes the caller return at once, so a test body never runs in
  // the machine's real network.
  if (!vt::testing::can_make_lan()) {
    ADD_FAILURE() << "cannot make a network namespace (unshare -n needs root or CAP_SYS_ADMIN)";
    return true;
  }
  // The inner run is another process, so its failed checks reach this one only through its exit
  // status.
  EXPECT_EQ(vt::testing::rerun(test, "VT_LAN_NS=1", "unshare -n"), 0) << test << " failed in its own network";
  return true;
}

// Status 0 and null headers are what a test sees when the answer was too short to be a frame.
struct Frame {
  int status = 0;
  json headers;
  std::string body;
};

// The frame is a two-byte status and a four-byte header length, both with the high byte first,
// then the headers as JSON and the body up to the end. For status 200 with headers "{}" the first
// six bytes are 00 C8 00 00 00 02 and the body starts at offset 8.
Frame read_frame(const shell::Answer& answer) {
  auto b = answer.bytes();
  Frame f;
  if (b.size() < 6) return f;
  f.status = (b[0] << 8) | b[1];
  const std::size_t n = (std::size_t{b[2]} << 24) | (std::size_t{b[3]} << 16) | (std::size_t{b[4]} << 8) | b[5];
  f.headers = json::parse(std::string(b.begin() + 6, b.begin() + 6 + static_cast<long>(n)));
  f.body.assign(b.begin() + 6 + static_cast<long>(n), b.end());
  return f;
}

// The value of a request header in the log, by name as sent.
std::optional<std::string> sent_header(const json& request, const std::string& name) {
  // The comparison is case-sensitive and the first match wins. A test that must rule out a header
  // in any spelling lowers the names itself with ascii_lower.
  for (const auto& h : request["headers"])
    if (h[0] == name) return h[1].get<std::string>();
  return std::nullopt;
}
std::vector<std::string> sent_names(const json& request) {
  std::vector<std::string> out;
  for (const auto& h : request["headers"]) out.push_back(h[0]);
  return out;
}

// pugixml keeps the namespace prefix in an element's name, so a scanner's root reads
// "scan:ScannerStatus". For text that does not parse, the answer can equal no expected root and
// shows up in the failure message.
std::string root_name(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return "(not XML)";
  return doc.document_element().name();
}

// A colon in the host marks an IPv6 literal, which a URL needs in brackets to tell its colons from
// the one before the port.
std::string base(const char* host, int port) {
  const std::string h = std::string(host).find(':') != std::string::npos ? "[" + std::string(host) + "]" : host;
  return "http://" + h + ":" + std::to_string(port);
}

// The braces written after LAN_TEST become the body function, which the TEST calls last. In the
// first run rerun_in_lan starts the child and answers true, so the body is skipped; in the child
// it answers false, the addresses are brought up and the body runs. The test's name is passed on
// as text, "suite.name", and has to match the one gtest registers.
#define LAN_TEST(suite, name)                                        \
  void suite##_##name##_body();                                      \
  TEST(suite, name) {                                                \
    if (rerun_in_lan(#suite "." #name)) return;                      \
    ASSERT_TRUE(bring_up_lan());                                     \
    suite##_##name##_body();                                         \
  }                                                                  \
  void suite##_##name##_body()

LAN_TEST(HostFetch, TheAgentsDocumentsArriveWhole) {
  HostPeer agent(kV4);
  ASSERT_GT(agent.port(), 0);
  struct Case {
    std::string target, root, content_type;
  } cases[] = {
      {"/probe", "MTConnectDevices", "application/xml"},
      {"/current", "MTConnectStreams", "application/xml"},
      {"/mill-1/sample?from=1&count=10", "MTConnectStreams", "text/xml; charset=UTF-8"},
      {"/assets", "MTConnectAssets", "application/xml"},
  };
  for (const auto& c : cases) {
    // The first argument says whether this is the suite; with false the fetch is refused before
    // anything is sent, as RefusedTargetsNeverReachTheAgent checks.
    auto got = vt_host_fetch(true, base(kV4, agent.port()) + c.target);
    ASSERT_TRUE(got) << c.target << ": " << got.error();
    Frame f = read_frame(*got);
    EXPECT_EQ(f.status, 200);
    // The whole object is compared, so this also fails if a further response header gets into the
    // frame.
    EXPECT_EQ(f.headers, json({{"content-type", c.content_type}})) << c.target;
    EXPECT_EQ(root_name(f.body), c.root) << c.target;
    EXPECT_TRUE(f.body.starts_with("<?xml") && f.body.ends_with("</" + c.root + ">\n")) << c.target;
  }
  auto log = agent.requests();
  // The log keeps the requests in the order they were made, so entry 2 belongs to the third case,
  // the one with a device name and a query that must arrive unchanged.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[2]["target"], "/mill-1/sample?from=1&count=10");
  for (const auto& r : log) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(sent_header(r, "Host"), kV4);  // the host as written, without the port
    EXPECT_EQ(sent_header(r, "Accept"), "application/xml, text/xml");
    EXPECT_EQ(sent_header(r, "User-Agent"), "Veltrane-desktop/0.11.0");
    EXPECT_FALSE(sent_header(r, "Expect"));
  }
}

LAN_TEST(HostFetch, AnIpv6AgentGetsABracketedHost) {
  HostPeer agent(kV6);
  ASSERT_GT(agent.port(), 0);
  auto got = vt_host_fetch(true, base(kV6, agent.port()) + "/current");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_frame(*got).status, 200);
  auto log = agent.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(sent_header(log[0], "Host"), "[fd00:231::1]");
}

// Any status the agent sends comes back as a frame, 404 and 302 included. An answer over the size
// limit, or none within the time limit, is an error starting with "network: " and carries no
// frame.
LAN_TEST(HostFetch, EveryStatusIsAnAnswerAndLimitsEndWithNetworkErrors) {
  HostPeer agent(kV4);
  ASSERT_GT(agent.port(), 0);
  const std::string at = base(kV4, agent.port());

  auto gone = vt_host_fetch(true, at + "/gone/current");
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(read_frame(*gone).status, 404);
  EXPECT_EQ(read_frame(*gone).body, "no such device");

  auto moved = vt_host_fetch(true, at + "/moved/current");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(read_frame(*moved).status, 302);

  auto bare = vt_host_fetch(true, at + "/bare/probe");
  ASSERT_TRUE(bare) << bare.error();
  // A response without a content type gives an empty object here, while a scanner's frame keeps
  // the key with an empty value.
  EXPECT_EQ(read_frame(*bare).headers, json::object());

  auto big = vt_host_fetch(true, at + "/big/current");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("network: ")) << big.error();

  HostFetchOptions quick;
  // The short limit lets the silent peer run into the timeout without holding up the tests.
  quick.timeout = 300ms;
  auto silent = vt_host_fetch(true, at + "/silent/current", quick);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("network: ")) << silent.error();

  // The redirect was not followed: one request each.
  EXPECT_EQ(agent.requests().size(), 5u);
}

LAN_TEST(HostFetch, RefusedTargetsNeverReachTheAgent) {
  HostPeer agent(kV4);
  ASSERT_GT(agent.port(), 0);
  const std::string port = ":" + std::to_string(agent.port());
  HostFetchOptions named;
  named.resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<net::IpAddr>> {
    if (host == "mill.lan") return std::vector<net::IpAddr>{*net::parse_ip_literal(kV4)};
    return std::vector<net::IpAddr>{*net::parse_ip_literal(kV4), *net::parse_ip_literal("198.51.100.7")};
  };
  struct Case {
    std::string url;
    const char* error;
    bool suite = true;
  } cases[] = {
      {"http://127.0.0.1" + port + "/current", "not_allowed: that is not an address on your local network"},
      {"http://[::1]" + port + "/current", "not_allowed: that is not an address on your local network"},
      {"http://mixed.lan" + port + "/current", "not_allowed: that is not an address on your local network"},
      {"http://10.231.0.1" + port + "/current/", "not_allowed: that is not an MTConnect agent path"},
      {"http://10.231.0.1" + port + "/", "not_allowed: that is not an MTConnect agent path"},
      {"https://10.231.0.1" + port + "/current", "not_allowed: plain http to a local machine only"},
      {"http://10.231.0.1" + port + "/current", "off: not the suite", false},
  };
  for (const auto& c : cases) {
    auto got = vt_host_fetch(c.suite, c.url, named);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error(), c.error) << c.url;
  }
  EXPECT_TRUE(agent.requests().empty());

  // A name is resolved once; the request goes to its address with the name as "Host".
  auto by_name = vt_host_fetch(true, "http://mill.lan" + port + "/probe", named);
  ASSERT_TRUE(by_name) << by_name.error();
  auto log = agent.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(sent_header(log[0], "Host"), "mill.lan");
}

// Builds the call as the window would send it: method, URL, machine id and page headers travel as
// x-vt-* headers and the upload as raw bytes. A nullopt machine or headers leaves that header out,
// which is not the same as an empty text: empty headers are refused as "bad headers". The body is
// there for a GET too, so the tests can see that it is not sent on.
shell::Call machine_call(const std::string& url, std::optional<std::string> headers, std::string method = "POST",
                         std::optional<std::string> machine = "mk3-a", std::string body = "G28\nG1 X10\n") {
  shell::Call c;
  c.command = "vt_machine_request";
  c.window = "main";
  c.raw = true;
  c.body.assign(body.begin(), body.end());
  c.headers["x-vt-method"] = method;
  c.headers["x-vt-url"] = url;
  if (machine) c.headers["x-vt-machine"] = *machine;
  if (headers) c.headers["x-vt-headers"] = *headers;
  return c;
}

// The error-text test searches for the beginning of this value as a literal of its own, so a
// change here has to be made there as well.
constexpr const char* kKey = "Secret-Key-9f8e7d";

LAN_TEST(MachineRequest, SendsTheRequestLineHostAndHeadersAsWritten) {
  HostPeer machine(kV4);
  ASSERT_GT(machine.port(), 0);
  auto store = std::make_shared<platform::ScriptedCredentialStore>();
  // The entry is found by service and user, the user being the machine id. Both must match what
  // machine_key_entry builds, or the placeholder would find no key and its header would be
  // missing.
  store->put({"Veltrane Brevan machines", "mk3-a"}, kKey);
  Machines machines(store);
  const std::string at = base(kV4, machine.port());

  // The request names the key only as {{key}}. The stored key of the machine in x-vt-machine, here
  // "mk3-a", takes its place on the way out, so the page never has to hold it.
  auto sent = vt_machine_request(
      machines, true,
      machine_call(at + "/api/files/local?select=true",
                   R"({"X-Api-Key":"{{key}}","Print-After-Upload":"true","content-type":"application/octet-stream"})"));
  ASSERT_TRUE(sent) << sent.error();
  Frame f = read_frame(*sent);
  EXPECT_EQ(f.status, 201);
  // Only the content type comes back, out of whatever headers the machine sent.
  EXPECT_EQ(f.headers, json({{"content-type", "application/json"}}));
  EXPECT_EQ(f.body, R"({"ok":true})");

  auto log = machine.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["target"], "/api/files/local?select=true");
  EXPECT_EQ(log[0]["version"], "HTTP/1.1");
  // The port belongs in this Host, unlike in a host fetch, where the name or address stands alone.
  EXPECT_EQ(sent_header(log[0], "Host"), std::string(kV4) + ":" + std::to_string(machine.port()));
  EXPECT_EQ(sent_header(log[0], "X-Api-Key"), kKey);
  EXPECT_EQ(sent_header(log[0], "Print-After-Upload"), "true");
  EXPECT_EQ(sent_header(log[0], "content-type"), "application/octet-stream");
  EXPECT_EQ(log[0]["body"], "G28\nG1 X10\n");
  // Page headers go in the byte order of their names, after "Host".
  auto names = sent_names(log[0]);
  // A name that was not sent gets the length of the list as its position, so it fails a comparison
  // in which it should come first.
  auto pos = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // Byte order puts capitals before small letters: P is 0x50, X is 0x58 and c is 0x63. That is why
  // "content-type" comes last here, although it would be first in an alphabetical list that
  // ignores case.
  EXPECT_LT(pos("Host"), pos("Print-After-Upload"));
  EXPECT_LT(pos("Print-After-Upload"), pos("X-Api-Key"));
  EXPECT_LT(pos("X-Api-Key"), pos("content-type"));
  // libcurl can add Expect, Accept and a form Content-Type on its own. Counting the content types
  // in any spelling also catches a second one sent next to the page's.
  EXPECT_FALSE(sent_header(log[0], "Expect"));
  EXPECT_FALSE(sent_header(log[0], "Accept"));
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return text::ascii_lower(n) == "content-type"; }), 1);
  // The key reaches the machine only.
  EXPECT_EQ(std::string(sent->bytes().begin(), sent->bytes().end()).find(kKey), std::string::npos);
}

// The method is accepted in small letters and sent in capitals. A machine without a stored key has
// its header left out instead of getting the placeholder. The placeholder counts only as the
// entire value: "pre {{key}}" goes out as it stands and needs no machine id. The 401 is an answer
// like any other, not an error.
LAN_TEST(MachineRequest, KeysMethodsAndStatuses) {
  HostPeer machine(kV4);
  ASSERT_GT(machine.port(), 0);
  auto store = std::make_shared<platform::ScriptedCredentialStore>();
  store->put({"Veltrane Brevan machines", "mk3-a"}, kKey);
  Machines machines(store);
  const std::string at = base(kV4, machine.port());

  struct Case {
    std::string method, target, headers;
    std::optional<std::string> machine;
    int status;
    const char* method_sent;
    std::optional<std::string> api_key;  // none: not sent
  } cases[] = {
      {"put", "/server/files/upload", R"({"x-api-key":"{{key}}"})", "mk3-a", 201, "PUT", kKey},
      {"get", "/api/version", R"({"X-API-KEY":"{{key}}"})", "nokey-1", 200, "GET", std::nullopt},
      {"GET", "/api/version", R"({"x-api-key":"pre {{key}}"})", std::nullopt, 200, "GET", "pre {{key}}"},
      {"GET", "/machine/status", "{}", std::nullopt, 401, "GET", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = vt_machine_request(machines, true, machine_call(at + c.target, c.headers, c.method, c.machine));
    ASSERT_TRUE(got) << c.target << ": " << got.error();
    EXPECT_EQ(read_frame(*got).status, c.status) << c.target;
  }
  auto log = machine.requests();
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["method"], cases[i].method_sent) << i;
    std::optional<std::string> key;
    // The cases spell the header in two ways and it is sent as spelled, so the search ignores
    // case.
    for (const auto& h : log[i]["headers"])
      if (text::ascii_lower(h[0].get<std::string>()) == "x-api-key") key = h[1];
    EXPECT_EQ(key, cases[i].api_key) << i;
  }
  EXPECT_EQ(log[1]["body_len"], 0);  // a GET sends no body
  // Only the headers the request names: none of libcurl's own Accept or form Content-Type.
  for (std::size_t i = 0; i < log.size(); ++i) {
    for (const auto& h : log[i]["headers"]) {
      const auto name = text::ascii_lower(h[0].get<std::string>());
      EXPECT_NE(name, "accept") << i << ": " << h.dump();
      EXPECT_NE(name, "content-type") << i << ": " << h.dump();
    }
  }
  // This request comes after the log was read and compared, so it does not upset the count of one
  // entry per case.
  EXPECT_EQ(read_frame(*vt_machine_request(machines, true, machine_call(at + "/machine/status", "{}", "GET"))).body,
            "key needed");
}

LAN_TEST(MachineRequest, RefusalsNeverReachTheMachine) {
  HostPeer machine(kV4);
  ASSERT_GT(machine.port(), 0);
  auto store = std::make_shared<platform::ScriptedCredentialStore>();
  store->put({"Veltrane Brevan machines", "mk3-a"}, kKey);
  Machines machines(store);
  const std::string at = base(kV4, machine.port());
  struct Case {
    std::string method, url;
    std::optional<std::string> headers;
    std::optional<std::string> machine;
    const char* error;
  } cases[] = {
      {"DELETE", at + "/api/version", std::nullopt, "mk3-a", "not_allowed: GET, POST and PUT only"},
      {"PATCH", at + "/api/version", std::nullopt, "mk3-a", "not_allowed: GET, POST and PUT only"},
      {"GET", "https://10.231.0.1/api/version", std::nullopt, "mk3-a", "not_allowed: plain http to a local machine only"},
      {"GET", at + "/api/files/local/../x", std::nullopt, "mk3-a", "not_allowed: that is not a machine upload path"},
      {"GET", at + "/api/files/local/%2e%2e/x", std::nullopt, "mk3-a", "not_allowed: that is not a machine upload path"},
      {"GET", at + "/api/files/local#x", std::nullopt, "mk3-a", "not_allowed: that is not a machine upload path"},
      {"GET", at + "/admin", std::nullopt, "mk3-a", "not_allowed: that is not a machine upload path"},
      {"GET", "http://127.0.0.1/api/version", std::nullopt, "mk3-a",
       "not_allowed: that is not an address on your local network"},
      {"GET", at + "/api/version", "", "mk3-a", "bad headers"},
      {"GET", at + "/api/version", "[1]", "mk3-a", "bad headers"},
      {"GET", at + "/api/version", "{bad", "mk3-a", "bad headers"},
      {"GET", at + "/api/version", R"({"authorization":"Bearer x"})", "mk3-a", "not_allowed: header authorization"},
      {"GET", at + "/api/version", R"({"Accept":"a","Cookie":"b"})", "mk3-a", "not_allowed: header Cookie"},
      {"GET", at + "/api/version", R"({"accept":"a\tb"})", "mk3-a", "bad header value"},
      {"GET", at + "/api/version", R"({"accept":"a\nb"})", "mk3-a", "bad header value"},
      {"GET", at + "/api/version", R"({"accept":"a\u0085b"})", "mk3-a", "bad header value"},
      {"GET", at + "/api/version", R"({"accept":5})", "mk3-a", "bad header value"},
      {"GET", at + "/api/version", R"({"x-api-key":"{{key}}"})", std::nullopt, "bad machine id"},
      {"GET", at + "/api/version", R"({"x-api-key":"{{key}}"})", "MK3", "bad machine id"},
  };
  for (const auto& c : cases) {
    auto got = vt_machine_request(machines, true, machine_call(c.url, c.headers, c.method, c.machine));
    ASSERT_FALSE(got) << c.url << " " << c.headers.value_or("");
    EXPECT_EQ(got.error(), c.error) << c.url << " " << c.headers.value_or("");
  }
  // The call itself would be allowed, so only the suite flag can be the reason for this refusal.
  auto off = vt_machine_request(machines, false, machine_call(at + "/api/version", std::nullopt));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "off: not the suite");
  shell::Call no_url = machine_call(at + "/api/version", std::nullopt);
  no_url.headers.erase("x-vt-url");
  EXPECT_EQ(vt_machine_request(machines, true, no_url).error(), "missing url");
  EXPECT_TRUE(machine.requests().empty());
}

// A request that fails after its key was read says so without the key.
LAN_TEST(MachineRequest, AStoredKeyIsInNoErrorText) {
  HostPeer machine(kV4);
  ASSERT_GT(machine.port(), 0);
  auto store = std::make_shared<platform::ScriptedCredentialStore>();
  store->put({"Veltrane Brevan machines", "mk3-a"}, kKey);
  // A key another program stored with a line feed in it cannot go into a header.
  store->put({"Veltrane Brevan machines", "mk3-b"}, std::string(kKey) + "\nX-Other: 1");
  // The "mk3-b" key went straight into the store, past the check that machine_key_ok makes. The
  // request therefore has to test the value once more after the key is put in, or the line feed
  // would start a header of its own.
  Machines machines(store);
  const std::string headers = R"({"X-Api-Key":"{{key}}"})";
  struct Case {
    std::string url;
    const char* machine;
    const char* error_start;
  } cases[] = {
      {base(kV4, machine.port()) + "/api/version", "mk3-b", "bad header value"},
      // Nothing listens on port 1 here.
      {base(kV4, 1) + "/api/version", "mk3-a", "network: "},
  };
  // The two cases fail at different moments after the key was read: the first while the headers
  // are checked, the second when the connection is refused. Either error could quote the value it
  // was working with.
  for (const auto& c : cases) {
    auto got = vt_machine_request(machines, true, machine_call(c.url, headers, "GET", std::string(c.machine)));
    ASSERT_FALSE(got) << c.url;
    EXPECT_TRUE(got.error().starts_with(c.error_start)) << got.error();
    // Searching for the beginning of the key also finds a key that was cut short in the message.
    EXPECT_EQ(got.error().find("Secret-Key"), std::string::npos) << got.error();
  }
  EXPECT_TRUE(machine.requests().empty());
}

// The Secret Service's own store: the key is kept there, put into the request and nowhere else.
TEST(MachineKeyring, AStoredKeyReachesOnlyTheMachine) {
  // The first run only prepares the second and never touches a keyring. LAN_TEST would not do
  // here, as the child also needs a session bus and directories of its own. Missing keyring
  // programs skip the test, but a missing network namespace fails it, as in the other tests.
  if (!in_lan()) {
    if (!vt::testing::keyring_programs_present()) GTEST_SKIP() << "gnome-keyring-daemon, dbus-run-session or secret-tool is missing";
    if (!vt::testing::can_make_lan()) GTEST_FAIL() << "cannot make a network namespace";
    vt::testing::ScratchDir home;
    // HOME and the XDG directories all point into the scratch directory, so the daemon in the
    // child works on an empty keyring and the user's own stays untouched.
    const std::string h = home.path().string();
    const std::string env =
        "VT_LAN_NS=1 HOME='" + h + "' XDG_DATA_HOME='" + h + "/data' XDG_RUNTIME_DIR='" + h + "'";
    // The bus lives in the test's network: its abstract socket is bound to one.
    EXPECT_EQ(vt::testing::rerun("MachineKeyring.AStoredKeyReachesOnlyTheMachine", env, "unshare -n dbus-run-session --"),
              0);
    return;
  }
  ASSERT_TRUE(bring_up_lan());
  vt::testing::KeyringDaemon keyring;
  // Everything below needs a store that answers, so the test stops here if the daemon does not.
  ASSERT_TRUE(keyring.serving());
  HostPeer machine(kV4);
  ASSERT_GT(machine.port(), 0);
  Machines machines;  // the Secret Service
  const std::string at = base(kV4, machine.port());
  // The lookup goes through another program, so it shows what the Secret Service really holds and
  // under which service and user, independently of the code under test.
  const std::string lookup = "secret-tool lookup service 'Veltrane Brevan machines' user mk3-a";

  // The window's name decides: an app's window is refused and "main" is accepted. The empty lookup
  // afterwards shows that the refused call stored nothing.
  auto from_app = vt_machine_key_set(machines, true, "app-slicer-1", "mk3-a", kKey);
  ASSERT_FALSE(from_app);
  EXPECT_EQ(from_app.error(), "not_allowed: keys are set in Brevan's own window");
  EXPECT_EQ(vt::testing::run_text(lookup), "");
  ASSERT_TRUE(vt_machine_key_set(machines, true, "main", "mk3-a", kKey));
  EXPECT_EQ(vt::testing::run_text(lookup), kKey);
  EXPECT_EQ(vt_machine_key_has(machines, true, "mk3-a")->json(), true);

  // The same call is sent twice, before and after the key is forgotten. Since it holds only the
  // placeholder, the difference in the log comes from the store alone.
  auto call = machine_call(at + "/api/version", R"({"X-Api-Key":"{{key}}"})", "GET");
  auto sent = vt_machine_request(machines, true, call);
  ASSERT_TRUE(sent) << sent.error();
  const std::string answer(sent->bytes().begin(), sent->bytes().end());
  EXPECT_EQ(answer.find(kKey), std::string::npos);

  ASSERT_TRUE(vt_machine_key_forget(machines, true, "mk3-a"));
  EXPECT_EQ(vt_machine_key_has(machines, true, "mk3-a")->json(), false);
  EXPECT_EQ(vt::testing::run_text(lookup), "");
  // Without a key the request still goes out, just without its X-Api-Key header, so forgetting a
  // key does not block the machine.
  ASSERT_TRUE(vt_machine_request(machines, true, call));

  auto log = machine.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(sent_header(log[0], "X-Api-Key"), kKey);
  EXPECT_FALSE(sent_header(log[1], "X-Api-Key"));
  keyring.stop();
  // std::exit does not run the destructors of local objects, so the daemon has to be stopped
  // before this line. The outer run expects status 0 and reports the 1 as its own failure.
  if (::testing::Test::HasFailure()) std::exit(1);
}

ScannerBrowse browse_of(int port) {
  ResolvedService s;
  s.full_name = "Stand-in._uscan._tcp.local.";
  s.port = static_cast<std::uint16_t>(port);
  s.addresses = {*net::parse_ip_literal("fe80::1"), *net::parse_ip_literal(kV4)};
  s.txt = {{"rs", "/eSCL"}, {"uuid", "4509a320-00a0-008f-00b6-002507510eca"}, {"ty", "Stand-in Scanner"}};
  ScannerBrowse b;
  b.add(s);
  return b;
}

LAN_TEST(ScannerRequest, AScanFromSettingsToImageAndDelete) {
  // The image is 6291473 bytes, far more than one read from a socket delivers, so it has to be put
  // together from many pieces. The odd 17 bytes at the end show whether the last, partly filled
  // piece arrives.
  constexpr std::size_t kImage = 6 * 1024 * 1024 + 17;
  HostPeer scanner(kV4, {"--image-bytes", std::to_string(kImage)});
  ASSERT_GT(scanner.port(), 0);
  Scanners scanners;
  auto browse = browse_of(scanner.port());
  ASSERT_EQ(browse.rows().size(), 1u);
  // The id ties the steps together: it is read from the browse row, the found scanners are handed
  // over, and each request then names its scanner by this id instead of by an address.
  const std::string id = browse.rows()[0]["id"];
  scanners.replace_found(browse.take_found());
  // The body key is always present, as JSON null when there is none.
  auto ask = [&](const char* method, const char* path, std::optional<std::string> body = std::nullopt) {
    json args = {{"id", id}, {"method", method}, {"path", path}};
    args["body"] = body ? json(*body) : json(nullptr);
    return vt_scanner_request(scanners, args);
  };

  auto caps = ask("GET", "/eSCL/ScannerCapabilities");
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(root_name(read_frame(*caps).body), "scan:ScannerCapabilities");
  // A scanner's frame has both keys even when the scanner sent no such header, with an empty text
  // as the value. The page needs the location to find its scan job.
  EXPECT_EQ(read_frame(*caps).headers, json({{"content-type", "text/xml"}, {"location", ""}}));

  const std::string settings =
      R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm"><pwg:Version>2.63</pwg:Version><pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode></scan:ScanSettings>)";
  // The path comes without its leading slash here, and the log below shows it sent as
  // /eSCL/ScanJobs.
  auto job = ask("POST", "eSCL/ScanJobs", settings);
  ASSERT_TRUE(job) << job.error();
  Frame posted = read_frame(*job);
  EXPECT_EQ(posted.status, 201);
  const std::string location = "http://" + std::string(kV4) + ":" + std::to_string(scanner.port()) + "/eSCL/ScanJobs/7";
  EXPECT_EQ(posted.headers, json({{"content-type", ""}, {"location", location}}));

  // A GET may be given a body, but it is dropped: entry 2 of the log has length 0.
  auto image = ask("GET", "/eSCL/ScanJobs/7/NextDocument", "ignored");
  ASSERT_TRUE(image) << image.error();
  Frame doc = read_frame(*image);
  EXPECT_EQ(doc.status, 200);
  ASSERT_EQ(doc.body.size(), kImage);
  bool pattern = true;
  // Byte i of the image is i modulo 256. The step of 4093 leaves 253 when divided by 256, so the
  // expected values run 0, 253, 250 and so on, and a lost or repeated piece shifts them. The loop
  // ends at the first mismatch.
  for (std::size_t i = 0; i < doc.body.size() && pattern; i += 4093)
    pattern = static_cast<unsigned char>(doc.body[i]) == (i % 256);
  EXPECT_TRUE(pattern);

  auto status = ask("GET", "/eSCL/ScannerStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ(root_name(read_frame(*status).body), "scan:ScannerStatus");
  auto del = ask("DELETE", "/eSCL/ScanJobs/7");
  ASSERT_TRUE(del);
  EXPECT_EQ(read_frame(*del).status, 200);
  auto missing = ask("GET", "/eSCL/ScanJobs/8/NextDocument");
  ASSERT_TRUE(missing);
  EXPECT_EQ(read_frame(*missing).status, 404);
  EXPECT_EQ(read_frame(*missing).body, "not here");

  // Refused paths and methods never reach the scanner.
  for (auto [method, path] : {std::pair{"GET", "/eSCLx"}, {"get", "/eSCL/ScannerStatus"}, {"GET", "/eSCL/a b"},
                              {"PUT", "/eSCL/ScanJobs"}, {"GET", "/eSCL/../x"}})
    EXPECT_FALSE(ask(method, path)) << method << " " << path;

  auto log = scanner.requests();
  // The six are capabilities, job, image, status, delete and the missing document. None of the
  // five refused calls adds an entry.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["target"], "/eSCL/ScanJobs");
  EXPECT_EQ(sent_header(log[1], "Content-Type"), "text/xml");
  // The log keeps only the first 200 bytes of a body, while body_len counts all of it. Together
  // they show that the settings arrived complete.
  EXPECT_EQ(log[1]["body"], settings.substr(0, 200));
  EXPECT_EQ(log[1]["body_len"], settings.size());
  EXPECT_EQ(log[2]["body_len"], 0);  // a GET sends no body
  EXPECT_EQ(log[4]["method"], "DELETE");
  for (const auto& r : log) EXPECT_EQ(sent_header(r, "User-Agent"), "Veltrane-desktop/0.11.0");
}

LAN_TEST(LanProxy, AllThreeRequestsGoStraightToTheirTarget) {
  HostPeer target(kV4);
  HostPeer proxy("127.0.0.1", {"--proxy"});
  ASSERT_GT(target.port(), 0);
  ASSERT_GT(proxy.port(), 0);
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  // libcurl reads these variables by itself unless told otherwise. The no_proxy ones are removed
  // because an exception set there could make a request go direct for the wrong reason. All this
  // happens in the child process and does not reach the other tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(name, via.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  auto fetched = vt_host_fetch(true, base(kV4, target.port()) + "/current");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(read_frame(*fetched).status, 200);

  Machines machines(std::make_shared<platform::ScriptedCredentialStore>());
  auto sent = vt_machine_request(machines, true, machine_call(base(kV4, target.port()) + "/api/version", "{}", "GET"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(read_frame(*sent).status, 200);

  Scanners scanners;
  auto browse = browse_of(target.port());
  const std::string id = browse.rows()[0]["id"];
  scanners.replace_found(browse.take_found());
  auto scanned = vt_scanner_request(scanners, {{"id", id}, {"method", "GET"}, {"path", "/eSCL/ScannerStatus"}});
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(read_frame(*scanned).status, 200);

  // One request of each kind arrived, which also rules out one that was sent twice.
  EXPECT_EQ(target.requests().size(), 3u);
  EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace vt::devices
