// Raw request bytes through Beast's parser (with the server's limits) into the MCP request
// pipeline: every request gets one well-formed answer, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/beast/http.hpp>

#include "ai/control_pipeline.h"
#include "ai/control_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  // Built on the first input and kept for the whole run, so sessions carry over from one input to
  // the next.
  static auto server = vt::ai::ControlServer::detached(47615, "fuzz-token");
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(vt::ai::kMaxControlBody);
  // Lets a single put read the body along with the header.
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // An input that stops in the middle of a message gets its error here and is dropped below.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;
  auto& req = parser.get();
  vt::ai::ControlRequest rq;
  rq.method = std::string(req.method_string());
  rq.target = std::string(req.target());
  // Repeated header names stay separate entries, in the order they came.
  for (const auto& f : req) rq.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  rq.body = req.body();
  rq.body_size = rq.body.size();
  auto reply = vt::ai::control_request_handler(rq, *server, [](const vt::ai::Json& m, const std::string&) {
    return vt::ai::HubResult::of(m);
  });
  if (reply.status < 200 || reply.status > 599) std::abort();
  if (reply.body && !nlohmann::json::accept(*reply.body)) std::abort();
  {
    // Keeps the shared server from growing over a long run: 64 sessions stay, a 65th empties the
    // table.
    std::lock_guard lock(server->sessions_mu);
    if (server->sessions.size() > 64) server->sessions.clear();
  }
  return 0;
}
