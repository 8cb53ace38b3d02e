#pragma once
// Join connections: a page's socket to a session another copy of the shell hosts, on its LAN
// server's "/live" path or through the website's relay. The shell carries the frames both ways
// and never looks into them.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/bytes.h"
#include "net/channel.h"
#include "net/page_queue.h"
#include "net/ws_client.h"

namespace vt::live {

// The join URL rule: "ws://" host ":" port "/live" (host 1 to 64 bytes of ASCII letters,
// digits, '-' and '.', or a bracketed IPv6 address; port 1 to 65535, one leading '+'
// allowed), or the site's relay join address. Syntax only: no name is looked up.
bool join_url_accepted(std::string_view url, std::string_view site_base);

// The limits of a join socket.
inline constexpr std::size_t kJoinMessageLimit = std::size_t{256} * 1024 * 1024;
net::WsOptions join_ws_options();

// Spawns one join connection on `ex`: connects within the limit, then carries the page's
// frames out as binary messages and the far end's binary messages in as page records, until
// one side ends. Every outcome after the spawn reaches the page as records. With `flow` (the
// page queue's), the socket is not read while the page queue holds its limit; the far end then
// meets TCP's back-pressure, and reading resumes as the page drains.
void join_conn_task(boost::asio::any_io_executor ex, std::string url, net::Sender<net::PageRecord> page,
                     net::Receiver<Bytes> frames, net::WsOptions options = join_ws_options(),
                     std::shared_ptr<net::PageFlow> flow = nullptr);

}  // namespace vt::live
