#include "live/join_conn.h"

#include <arpa/inet.h>

#include <charconv>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "live/relay_url.h"

namespace vt::live {

namespace asio = boost::asio;

namespace {

bool lan_host_good(std::string_view host) {
  if (host.empty() || host.size() > 64) return false;
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
  }
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '.';
    if (!ok) return false;
  }
  return true;
}

bool lan_port_good(std::string_view port) {
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value != 0;
}

bool lan_form(std::string_view url) {
  if (url.size() < 10 || !url.ends_with("/live")) return false;
  const std::string_view address = url.substr(5, url.size() - 5 - 5);
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  return lan_port_good(address.substr(colon + 1)) && lan_host_good(address.substr(0, colon));
}

class JoinConn : public std::enable_shared_from_this<JoinConn> {
 public:
  JoinConn(asio::any_io_executor ex, std::string url, net::Sender<net::PageRecord> page, net::Receiver<Bytes> frames,
           net::WsOptions options, std::shared_ptr<net::PageFlow> flow)
      : ex_(ex), url_(std::move(url)), page_(std::move(page)), frames_(std::move(frames)),
        ws_(net::WsClient::make(ex, with_room(options))), flow_(std::move(flow)) {}

  // Each message is read with room for its page record's head in front.
  static net::WsOptions with_room(net::WsOptions o) {
    o.headroom = net::kPageRecordHead;
    return o;
  }

  void start() {
    auto self = shared_from_this();
    // While it connects the connection leaves the frames queue alone; frames wait there.
    ws_->connect(url_, [self](Status s) { self->connected(std::move(s)); });
  }

 private:
  void connected(Status s) {
    if (!s) {
      page_.send(net::PageRecord::close(s.error(), 0));
      return finish();
    }
    open_ = true;
    page_.send(net::PageRecord::open());  // a page connection already gone is no failure here
    std::weak_ptr<JoinConn> weak = shared_from_this();
    auto ex = ex_;
    // The page's sends wake this connection from the sender's thread; the work moves here.
    frames_.set_waker([weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->pump();
      });
    });
    read_next();
    pump();
  }

  void read_next() {
    auto self = shared_from_this();
    ws_->read([self](net::WsRead r) { self->got(std::move(r)); });
  }

  void got(net::WsRead r) {
    if (done_) return;
    switch (r.kind) {
      case net::WsRead::Kind::binary: {
        const std::size_t n = r.data.size() - net::kPageRecordHead;
        bool full = false;
        if (flow_) {
          // Counted before the page can take it; the resume comes from the draining thread.
          std::weak_ptr<JoinConn> weak = shared_from_this();
          full = flow_->add(n, [weak, ex = ex_] {
            asio::post(ex, [weak] {
              if (auto self = weak.lock()) self->resume_reading();
            });
          });
        }
        // A large message goes to the page queue in its record's form: a poll then answers with
        // that buffer instead of copying it into a batch.
        net::PageRecord rec = n >= net::kPageAloneMessage
                             ? net::PageRecord::encoded_message_in_place(std::move(r.data))
                             : net::PageRecord::message(Bytes(r.data.begin() + net::kPageRecordHead, r.data.end()));
        if (!page_.send(std::move(rec))) {
          if (flow_) flow_->take(n);
          return finish();
        }
        if (full) {
          // The page queue holds its limit: the socket waits, and nothing else keeps this.
          paused_ = shared_from_this();
          return;
        }
        return read_next();
      }
      case net::WsRead::Kind::text:
        return read_next();
      case net::WsRead::Kind::close:
        page_.send(net::PageRecord::close(std::move(r.text), r.code));
        return finish();
      case net::WsRead::Kind::ended:
        page_.send(net::PageRecord::close("closed", 1006));
        return finish();
      case net::WsRead::Kind::error:
        page_.send(net::PageRecord::close(std::move(r.text), 0));
        return finish();
    }
  }

  void resume_reading() {
    auto hold = std::move(paused_);
    if (done_ || !hold) return;
    read_next();
  }

  void pump() {
    if (done_ || !open_ || writing_) return;
    std::optional<Bytes> frame;
    switch (frames_.try_recv(frame)) {
      case net::Receiver<Bytes>::Got::item: {
        writing_ = true;
        auto self = shared_from_this();
        ws_->write_binary(std::move(*frame), [self](Status s) { self->written(std::move(s)); });
        return;
      }
      case net::Receiver<Bytes>::Got::empty:
        return;
      case net::Receiver<Bytes>::Got::ended: {
        // The page closed its connection: a close frame without a code, and nothing more to it.
        done_ = true;
        page_.reset();
        auto self = shared_from_this();
        ws_->close(std::nullopt, "", [self](const Status&) { self->finish(); });
        return;
      }
    }
  }

  void written(Status s) {
    writing_ = false;
    if (done_) return;
    if (!s) {
      page_.send(net::PageRecord::close("closed", 1006));
      return finish();
    }
    pump();
  }

  void finish() {
    done_ = true;
    auto hold = std::move(paused_);  // dropped last, once the rest is done
    frames_.close();
    page_.reset();
    ws_->abort();
  }

  asio::any_io_executor ex_;
  std::string url_;
  net::Sender<net::PageRecord> page_;
  net::Receiver<Bytes> frames_;
  std::shared_ptr<net::WsClient> ws_;
  std::shared_ptr<net::PageFlow> flow_;
  std::shared_ptr<JoinConn> paused_;  // while the socket waits for the page to drain
  bool open_ = false;
  bool writing_ = false;
  bool done_ = false;
};

}  // namespace

bool join_url_accepted(std::string_view url, std::string_view site_base) {
  if (url.size() >= 5 && url.starts_with("ws://") && lan_form(url)) return true;
  // A URL ending in "/live" never matches the relay form, so one rule serves the rest.
  return relay_url_room(url, site_base, "join");
}

net::WsOptions join_ws_options() {
  net::WsOptions o;
  o.max_message = kJoinMessageLimit;
  o.connect_limit = std::chrono::seconds(10);
  o.idle_limit = std::chrono::seconds(30);
  return o;
}

void join_conn_task(asio::any_io_executor ex, std::string url, net::Sender<net::PageRecord> page, net::Receiver<Bytes> frames,
                    net::WsOptions options, std::shared_ptr<net::PageFlow> flow) {
  auto conn = std::make_shared<JoinConn>(ex, std::move(url), std::move(page), std::move(frames), options,
                                         std::move(flow));
  asio::post(ex, [conn] { conn->start(); });
}

}  // namespace vt::live
