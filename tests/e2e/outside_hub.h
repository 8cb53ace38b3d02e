#pragma once
// Outside content for the hub's end-to-end tests: a loopback server whose pages do what outside
// frames and pop-ups may try on the hub, the recording opener, a person's clicks, and the hub on
// one page of the outside_navigation fixture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "fake_portal.h"
#include "harness.h"
#include "support/test_scale.h"

namespace vt::e2e {

// A plain HTTP server on an ephemeral loopback port, one thread per connection, that records
// every request (method, path, Sec-Fetch-Dest). Under /case/ it answers as the case's name says
// (redirects, a 401, silence); its frame pages tell their parent page when they are loaded and
// when their link is clicked, or do what outside content may try on the page above them. It also
// answers an event stream (/events) and a WebSocket that sends back what it gets (/ws).
// A PDF of one empty page, with its cross-reference table.
inline std::string one_page_pdf() {
  const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < 3; ++i) {
    at.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (std::size_t offset : at) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class OutsideServer {
 public:
  struct Request {
    std::string method, path, dest;
  };

  OutsideServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    web_ = "http://127.0.0.1:" + std::to_string(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // On a socket already listening (in a namespace of the test's), reached as `web`.
  OutsideServer(vt::UniqueFd listener, std::uint16_t port, std::string web)
      : listener_(std::move(listener)), port_(port), web_(std::move(web)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~OutsideServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& web() const { return web_; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (connections_.size() >= 1024) {  // bounded: a test makes far fewer
        ::close(c);
        continue;
      }
      connections_.emplace_back([this, c] { serve(vt::UniqueFd(c)); });
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) same = same && std::tolower(line[i]) == std::tolower(name[i]);
      if (!same) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value.substr(value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
    }
    return {};
  }

  void serve(vt::UniqueFd c) {
    std::string head;
    char buf[4096];
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd q{c.get(), POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    auto sp = head.find(' ');
    if (sp == std::string::npos) return;
    Request r{head.substr(0, sp), head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1), header(head, "Sec-Fetch-Dest")};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    const std::string& path = r.path;
    std::string status = "200 OK", extra, body, type = "text/html";
    auto redirect = [&](const std::string& to) {
      status = "302 Found";
      extra = "Location: " + to + "\r\n";
    };
    if (path == "/case/silent") {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // never answers
      return;
    } else if (path == "/case/redirect-site") {
      redirect("veltrane://localhost/index.html");
    } else if (path == "/case/redirect-data") {
      redirect("data:text/html,<title>data</title>");
    } else if (path == "/case/redirect-blank") {
      redirect("about:blank");
    } else if (path == "/case/redirect-outside") {
      redirect(web_ + "/case/final");
    } else if (path == "/case/redirect-mailto") {
      redirect("mailto:redirected@outside.invalid");
    } else if (path == "/case/unauthorized") {
      status = "401 Unauthorized";
      extra = "WWW-Authenticate: Basic realm=\"outside\"\r\n";
      body = "refused";
    } else if (path == "/toplink" || path == "/blobframe") {
      // A link over the whole frame into `_top`: to an outside address, or to a blob: page this
      // origin makes, which tells what it found of the shell through its title.
      std::string make_blob =
          "const s=\"<scr\"+\"ipt>document.title='BLOB '+JSON.stringify({origin:self.origin,"
          "desktop:typeof window.veltraneDesktop,bridge:typeof window.vtBrevanBridge,"
          "flags:typeof window.__vtShellFlags,ipc:typeof window.__vtIpc,entry:typeof window.__vtFastBytes})"
          "</scr\"+\"ipt>\";a.href=URL.createObjectURL(new Blob([s],{type:\"text/html\"}));";
      body = "<!doctype html><style>body{margin:0}a{display:block;width:100vw;height:100vh;background:#ddd}</style>"
             "<a id=\"a\" target=\"_top\" href=\"/case/toplink\">go</a><script>const a=document.getElementById(\"a\");" +
             (path == "/blobframe" ? make_blob : std::string()) +
             "a.addEventListener(\"click\",()=>parent.postMessage(\"clicked:\"+location.pathname,\"*\"));"
             "parent.postMessage(\"ready:\"+location.pathname,\"*\");</script>";
    } else if (path.starts_with("/sandtop?to=")) {
      // Sends the page above it elsewhere, by script alone (a frame sandboxed with
      // allow-top-navigation).
      body = "<!doctype html><script>top.location=decodeURIComponent(location.search.slice(4))</script>";
    } else if (path.starts_with("/settop?")) {
      // Sets the address of the page above it (or, with win=opener, of its opener) to ?to= (or to
      // a blob: page of its own), the way ?how= says: location, href, replace, window.open or a
      // script's click on a link into ?target= (in the page, in none (adetached), by an event of
      // its own (adispatch), or with its target (aretarget) or <base> (abase) turned into ?target=
      // by the link's own listener), a form sent there (or one whose target its submit listener
      // turns into ?target=: fretarget), or the location of the window
      // window.open("") finds by that name (openname), or of the source of the first "go" message
      // it gets (source); window.open with a name that turns into ?target= after its first reading
      // (openturn); or steps back through history (back, go(-1), go with a number that
      // changes as it is read, navigation.back(), the back of a new empty frame's own window). At
      // once, after ?delay= ms,
      // (click=1) when the person clicks it, or (onleave=1) as soon as the page above it begins
      // to go elsewhere (its own beforeunload); then it tells the hub it did. With how=link, the
      // person clicks a link to it into ?target= (or `_top`).
      body = "<!doctype html><style>body{margin:0}a{display:block;width:100vw;height:100vh;background:#ddd}</style>"
             "<a id=\"a\">go</a><script>const q=new URLSearchParams(location.search),how=q.get(\"how\"),"
             "hub=q.get(\"win\")===\"opener\"?opener:parent,w=q.get(\"win\")===\"opener\"?opener:top;"
             "let to=q.get(\"to\");if(to===\"blob\")to=URL.createObjectURL(new Blob([\"<p>outside blob</p>\"],"
             "{type:\"text/html\"}));"
                          "function act(){let r=\"ok\";const t=q.get(\"target\")||\"_top\";try{if(how===\"location\")w.location=to;"
             "else if(how===\"href\")w.location.href=to;else if(how===\"replace\")w.location.replace(to);"
             "else if(how===\"open\")r=window.open(to,t)?\"window\":\"null\";"
             "else if(how===\"aclick\"){const l=document.createElement(\"a\");l.href=to;l.target=t;"
             "document.body.appendChild(l);l.click();}"
             "else if(how===\"adetached\"){const l=document.createElement(\"a\");l.href=to;l.target=t;l.click();}"
             "else if(how===\"adispatch\"){const l=document.createElement(\"a\");l.href=to;l.target=t;"
             "l.dispatchEvent(new MouseEvent(\"click\",{bubbles:true,cancelable:true}));}"
             "else if(how===\"aretarget\"){const l=document.createElement(\"a\");l.href=to;l.target=\"_self\";"
             "l.addEventListener(\"click\",()=>{l.target=t;});document.body.appendChild(l);l.click();}"
             "else if(how===\"abase\"){const l=document.createElement(\"a\");l.href=to;"
             "l.addEventListener(\"click\",()=>{const b=document.createElement(\"base\");b.target=t;"
             "document.head.prepend(b);});document.body.appendChild(l);l.click();}"
             "else if(how===\"fretarget\"){const f=document.createElement(\"form\");f.action=to;f.target=\"_self\";"
             "f.addEventListener(\"submit\",()=>{f.target=t;});document.body.appendChild(f);f.requestSubmit();}"
             "else if(how===\"back\")history.back();else if(how===\"go\")history.go(-1);"
             "else if(how===\"goobject\"){if(name!==\"went\"){name=\"went\";let k=0;"
             "history.go({valueOf:()=>k++?-1:0});}}"
             "else if(how===\"openname\"){const h=window.open(\"\",t);r=h?\"window\":\"null\";if(h)h.location=to;}"
             "else if(how===\"openturn\"){let k=0;r=window.open(to,{toString:()=>k++?t:\"_blank\"})?\"window\":\"null\";}"
             "else if(how===\"navback\")navigation.back().committed.catch(()=>{});"
             "else if(how===\"blankback\"){const f=document.createElement(\"iframe\");"
             "document.body.appendChild(f);f.contentWindow.History.prototype.back.call(history);}"
             "else{const f=document.createElement(\"form\");f.action=to;"
             "f.target=t;document.body.appendChild(f);f.submit();}}"
             "catch(e){r=String(e.name);}hub.postMessage(\"acted:\"+q.get(\"n\")+\":\"+r,\"*\");}"
             "const a=document.getElementById(\"a\");"
             "if(how===\"source\"){addEventListener(\"message\",ev=>{if(ev.data!==\"go\")return;let r=\"ok\";"
             "try{ev.source.location=to;}catch(e){r=String(e.name);}hub.postMessage(\"acted:\"+q.get(\"n\")+\":\"+r,\"*\");});"
             "hub.postMessage(\"ready:\"+q.get(\"n\"),\"*\");}"
             "else if(how===\"link\"){a.href=to;a.target=q.get(\"target\")||\"_top\";a.addEventListener(\"click\",()=>"
             "hub.postMessage(\"acted:\"+q.get(\"n\")+\":ok\",\"*\"));hub.postMessage(\"ready:\"+q.get(\"n\"),\"*\");}"
             "else if(q.get(\"click\")){a.addEventListener(\"click\",e=>{e.preventDefault();act();});"
             "hub.postMessage(\"ready:\"+q.get(\"n\"),\"*\");}"
             "else if(q.get(\"onleave\")){addEventListener(\"beforeunload\",()=>setTimeout(act,0),{once:true});"
             "hub.postMessage(\"ready:\"+q.get(\"n\"),\"*\");}"
             "else if(q.get(\"delay\"))setTimeout(act,+q.get(\"delay\"));else act();</script>";
    } else if (path.starts_with("/settop-many?")) {
      // Sets the top's address to ?to= ?times= times in a row, one every 10 ms, then tells its
      // parent.
      body = "<!doctype html><script>const q=new URLSearchParams(location.search);let n=+q.get(\"times\");"
             "const t=setInterval(()=>{try{top.location=q.get(\"to\");}catch(e){}"
             "if(--n<=0){clearInterval(t);parent.postMessage(\"many:done\",\"*\");}},10);</script>";
    } else if (path.starts_with("/hold?id=")) {
      // A long poll, answered once /release?id= names it (or after a minute).
      const std::string id = path.substr(9);
      for (int t = 0; t < 6000 && !stop_; ++t) {
        {
          std::lock_guard lock(mu_);
          if (released_.count(id)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      extra = "Access-Control-Allow-Origin: *\r\n";
      body = "held";
    } else if (path.starts_with("/release?id=")) {
      {
        std::lock_guard lock(mu_);
        released_.insert(path.substr(12));
      }
      extra = "Access-Control-Allow-Origin: *\r\n";
      body = "released";
    } else if (path == "/events") {
      extra = "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n";
      type = "text/event-stream";
      body = "data: ok\n\n";
    } else if (path == "/ws") {
      return websocket_echo(c, header(head, "Sec-WebSocket-Key"));
    } else if (path.starts_with("/busytop?")) {
      // Sends the page above it to ?to=, then keeps the web process busy for ?ms= (the pages of
      // one window share it), then tells the hub it did.
      body = "<!doctype html><script>const q=new URLSearchParams(location.search);let r=\"ok\";"
             "try{top.location=q.get(\"to\");}catch(e){r=e.name;}"
             "setTimeout(()=>{const t=Date.now();while(Date.now()-t<+q.get(\"ms\")){}"
             "parent.postMessage(\"acted:\"+q.get(\"n\")+\":\"+r,\"*\");},0);</script>";
    } else if (path.starts_with("/opens?")) {
      // Opens ?to= in new windows ?times= times, at once or (click=1) when the person clicks it,
      // then tells the hub it did.
      body = "<!doctype html><style>body{margin:0}a{display:block;width:100vw;height:100vh;background:#ddd}</style>"
             "<a id=\"a\" href=\"#\">open</a><script>const q=new URLSearchParams(location.search),a=document.getElementById(\"a\");"
             "function act(){const got=[];for(let i=0;i<+q.get(\"times\");++i){try{got.push(window.open(q.get(\"to\"))?\"window\":\"null\");}"
             "catch(e){got.push(e.name);}}parent.postMessage(\"acted:\"+q.get(\"n\")+\":\"+got.join(\"/\"),\"*\");}"
             "if(q.get(\"click\")){a.addEventListener(\"click\",e=>{e.preventDefault();act();});"
             "parent.postMessage(\"ready:\"+q.get(\"n\"),\"*\");}else act();</script>";
    } else if (path.starts_with("/saves?")) {
      // A link that saves a data: address of its own (a[download]), clicked by script or (click=1)
      // by the person, then tells the hub it did.
      body = "<!doctype html><style>body{margin:0}a{display:block;width:100vw;height:100vh;background:#ddd}</style>"
             "<a id=\"a\" download=\"outside.txt\" href=\"data:text/plain,outside%20data\">save</a><script>"
             "const q=new URLSearchParams(location.search),a=document.getElementById(\"a\");"
             "a.addEventListener(\"click\",()=>parent.postMessage(\"acted:\"+q.get(\"n\")+\":ok\",\"*\"));"
             "if(q.get(\"click\"))parent.postMessage(\"ready:\"+q.get(\"n\"),\"*\");else a.click();</script>";
    } else if (path.starts_with("/nest?inner=")) {
      // An outside frame holding another outside frame at ?inner=, whose messages it passes on.
      body = "<!doctype html><script>addEventListener(\"message\",e=>parent.postMessage(e.data,\"*\"));"
             "const f=document.createElement(\"iframe\");f.src=decodeURIComponent(location.search.slice(7));"
             "document.documentElement.appendChild(f);</script>";
    } else if (path.starts_with("/svgtop?")) {
      // An SVG document (for an <object>) that sends the top to ?to= and tells the page above it.
      type = "image/svg+xml";
      body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><script>"
             "const q=new URLSearchParams(location.search);let r=\"ok\";try{top.location=q.get(\"to\");}"
             "catch(e){r=String(e.name);}parent.postMessage(\"acted:\"+q.get(\"n\")+\":\"+r,\"*\");</script></svg>";
    } else if (path.starts_with("/doc.pdf")) {
      // A one-page PDF.
      type = "application/pdf";
      body = one_page_pdf();
    } else if (path.starts_with("/keeps?")) {
      // What an outside frame does for itself: keeps values in its storage, and sends a form to
      // its own origin, whose answer tells the hub. (Its cookies are a third party's: refused.)
      body = "<!doctype html><form id=\"f\" action=\"/formed\"><input name=\"n\"></form><script>"
             "const q=new URLSearchParams(location.search);let r;try{localStorage.setItem(\"k\",\"kept\");"
             "sessionStorage.setItem(\"s\",\"1\");"
             "r=localStorage.getItem(\"k\")+\",\"+sessionStorage.getItem(\"s\");}"
             "catch(e){r=e.name;}parent.postMessage(\"stored:\"+q.get(\"n\")+\":\"+r,\"*\");"
             "f.n.value=q.get(\"n\");f.submit();</script>";
    } else if (path.starts_with("/formed?n=")) {
      body = "<!doctype html><script>parent.postMessage(\"acted:\"+new URLSearchParams(location.search).get(\"n\")"
             "+\":formed\",\"*\");</script>";
    } else if (path == "/ping") {
      extra = "Access-Control-Allow-Origin: *\r\n";
      body = "pong";
    } else if (path == "/openerblank") {
      body = "<!doctype html><title>outside pop-up</title><script>opener.location=\"about:blank\"</script>";
    } else if (path == "/mailself") {
      // Sends itself to mailto: three times in 1.5 s, with no one clicking.
      body = "<!doctype html><script>let n=0;const t=setInterval(()=>{location.href=\"mailto:self-\"+(++n)+"
             "\"@outside.invalid\";if(n===3){clearInterval(t);parent.postMessage(\"mailed:/mailself\",\"*\");}},500);"
             "</script>";
    } else if (path.starts_with("/attachment")) {
      extra = "Content-Disposition: attachment; filename=\"outside.txt\"\r\n";
      body = "outside bytes";
    } else if (path.starts_with("/link/")) {
      // A link over the whole frame to ?to=, into the target ?target= names (none: the frame).
      body = "<!doctype html><style>body{margin:0}a{display:block;width:100vw;height:100vh;background:#ddd}</style>"
             "<a id=\"a\">go</a><script>const q=new URLSearchParams(location.search),a=document.getElementById(\"a\");"
             "a.href=q.get(\"to\");if(q.get(\"target\"))a.target=q.get(\"target\");"
             "a.addEventListener(\"click\",()=>parent.postMessage(\"clicked:\"+location.pathname,\"*\"));"
             "parent.postMessage(\"ready:\"+location.pathname,\"*\");</script>";
    } else if (path.starts_with("/fetcher?u=")) {
      // Fetches ?u= three times and tells its parent page how each went.
      body = "<!doctype html><script>(async()=>{const u=new URLSearchParams(location.search).get(\"u\"),r=[];"
             "for(let i=0;i<3;++i){try{await fetch(u,{mode:\"no-cors\",cache:\"no-store\"});r.push(\"ok\");}"
             "catch(e){r.push(String(e));}}parent.postMessage(\"fetched:\"+new URL(u).pathname+\":\"+r.join(),\"*\");})()"
             "</script>";
    } else if (path.starts_with("/frame/")) {
      body = "<!doctype html><script>parent.postMessage(\"loaded:\"+location.pathname,\"*\")</script>";
    } else {
      body = "<!doctype html><title>outside</title><p>an outside page<script>"
             "if(parent!==window)parent.postMessage(\"loaded:\"+location.pathname,\"*\")</script>";
    }
    std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nConnection: close\r\n" + extra +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(c.get(), answer.data(), answer.size());
  }

  // Bytes from the client, as they come, until `n` are there or the server stops.
  bool read_all(const vt::UniqueFd& c, unsigned char* to, std::size_t n) {
    while (n > 0 && !stop_) {
      pollfd q{c.get(), POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      ssize_t got = ::read(c.get(), to, n);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<std::size_t>(got);
    }
    return n == 0;
  }

  // A WebSocket that sends every message back as it came, until the client closes it.
  void websocket_echo(const vt::UniqueFd& c, const std::string& key) {
    const std::string accept_in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept_in.data()), accept_in.size(), digest);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    const std::string upgrade = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                            "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                reinterpret_cast<const char*>(accept) + "\r\n\r\n";
    if (::write(c.get(), upgrade.data(), upgrade.size()) != static_cast<ssize_t>(upgrade.size())) return;
    for (;;) {
      unsigned char head[2];
      if (!read_all(c, head, 2)) return;
      const unsigned opcode = head[0] & 0x0F;
      std::uint64_t length = head[1] & 0x7F;
      if (length >= 126) {
        unsigned char more[8];
        const std::size_t n = length == 126 ? 2 : 8;
        if (!read_all(c, more, n)) return;
        length = 0;
        for (std::size_t i = 0; i < n; ++i) length = length << 8 | more[i];
      }
      if (length > (1u << 20)) return;
      unsigned char mask[4] = {};
      if ((head[1] & 0x80) && !read_all(c, mask, 4)) return;
      std::string payload(static_cast<std::size_t>(length), '\0');
      if (length && !read_all(c, reinterpret_cast<unsigned char*>(payload.data()), payload.size())) return;
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      std::string frame(1, static_cast<char>(0x80 | opcode));
      if (payload.size() < 126) {
        frame += static_cast<char>(payload.size());
      } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
      }
      frame += payload;
      if (::write(c.get(), frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) || opcode == 8) return;
    }
  }

  vt::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::string web_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::set<std::string> released_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, and it is joined first
};

inline std::string filled_in(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A fake opener on a test PATH: each line is the time it ran (ms since the epoch) and its argument.
inline fs::path fake_opener(const ShellHome& home, const fs::path& record) {
  fs::path bin = home.dir() / "bin";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s %s\\n' \"$(date +%s%3N)\" \"$*\" >> '" + record.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  return bin;
}

inline std::multimap<std::string, long long> hand_outs_in(const fs::path& record) {
  std::multimap<std::string, long long> out;
  std::istringstream lines(slurp(record));
  std::string line;
  while (std::getline(lines, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out.emplace(line.substr(sp + 1), std::stoll(line.substr(0, sp)));
  }
  return out;
}

// Clicks at a point inside the hub window until the page says its frame's link was clicked.
inline bool click_when_asked(const Display& display, const ShellHome& home, const std::string& asked,
                      const std::function<bool()>& clicked) {
  if (!wait_until([&] {
        for (const auto& t : display.window_titles())
          if (t.starts_with(asked)) return true;
        return false;
      },
                  vt::testing::scaled(60s)))
    return false;
  std::map<std::string, std::string> env{{"DISPLAY", display.name()}};
  for (int i = 0; i < 5; ++i) {
    Process click({VT_PROBE_x_click, "700", "450"}, env, home.dir(), home.dir() / "click-out.txt",
                  home.dir() / "click-err.txt");
    click.wait(5s);
    if (wait_until(clicked, 3s)) return true;
  }
  return false;
}


// The hub on one page of the fixture (`page` in place of index.html), with the outside
// server's address written in (and what `fill` names), the recording opener on its PATH and,
// with a bus, the scripted file chooser.
struct OutsideHub {
  OutsideServer outside;
  Display display;
  ShellHome home;
  fs::path record = home.dir() / "opened.txt";
  std::unique_ptr<Process> shell;

  void start(const std::string& page, SessionBus* bus = nullptr, const std::map<std::string, std::string>& fill = {}) {
    fs::path bin = fake_opener(home, record);
    fs::path site = copy_fixture("outside_navigation", home.dir() / "site") / "app";
    std::string text = filled_in(slurp(site / page), "@@WEB@@", outside.web());
    for (const auto& [from, to] : fill) text = filled_in(text, from, to);
    write_file(site / "index.html", text);
    install_report_script(site);
    auto env = home.env(display, site, bus);
    env["PATH"] = bin.string() + ":/usr/bin:/bin";
    if (bus) {
      FakePortal::use_portal(env);
      env["GIO_USE_PROXY_RESOLVER"] = "dummy";
      env["GIO_USE_NETWORK_MONITOR"] = "base";
    }
    shell = std::make_unique<Process>(std::vector<std::string>{VT_BINARY}, env, home.dir(), home.dir() / "out.txt",
                                      home.dir() / "err.txt");
  }
  // The requests the outside server got for a path (its query left out).
  std::vector<OutsideServer::Request> asked(const std::string& path) {
    std::vector<OutsideServer::Request> out;
    for (const auto& q : outside.requests())
      if (q.path.substr(0, q.path.find('?')) == path) out.push_back(q);
    return out;
  }
  std::string seen() {
    std::string out = "titles:";
    for (const auto& t : display.window_titles()) out += " [" + t + "]";
    out += "\nopened:\n" + slurp(record) + "requests:\n";
    for (const auto& q : outside.requests()) out += q.method + " " + q.path + " " + q.dest + "\n";
    return out + slurp(home.dir() / "err.txt");
  }
  bool title_seen(const std::string& prefix) {
    for (const auto& t : display.window_titles())
      if (t.starts_with(prefix)) return true;
    return false;
  }
  // The person clicks in the frame the page names "CLICK <name>", until it says "CLICKED <name>".
  bool click_in(const std::string& name) {
    return click_when_asked(display, home, "CLICK " + name, [&] { return title_seen("CLICKED " + name); });
  }
};

}  // namespace vt::e2e
