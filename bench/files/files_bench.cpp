// File transfer through the real web view: the page's readFile and writeFile (bridge, invoke,
// dispatcher, grant gate, file commands, atomic write) beside the same bytes over a bare custom
// scheme answered on the main thread, and over the invoke scheme with no command behind it.
// Prints MiB/s for each; not a test.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "platform/shell_app.h"
#include "shell/windows.h"

#include "../support/page_bench.h"

using namespace vt;
using namespace vt::platform;
namespace fs = std::filesystem;

namespace {

// Each round runs the six transfers one after another on the same bytes; writeFile comes first
// because readFile needs the file it leaves, which is removed once the rounds of a size end.
// lastWord compares length, first and last byte, while sameLength checks the length alone.
const char* kScript = R"JS(
report(async (cfg, out) => {
  for (const mib of cfg.sizes) {
    const n = mib * MiB;
    const bytes = payload(n);
    const path = cfg.dir + "/bench-" + mib + ".bin";
    const sameLength = a => (a.byteLength === n);
    const lastWord = a => { const v = new Uint8Array(a.buffer || a, a.byteOffset || 0, a.byteLength);
                            return v.byteLength === n && v[n - 1] === bytes[n - 1] && v[0] === bytes[0]; };
    const runs = {writeFile: [], readFile: [], schemePost: [], schemeGet: [], invokeSink: [], invokeSource: []};
    for (let rep = 0; rep < cfg.reps; rep++) {
      runs.writeFile.push(await timed(() => D.writeFile(path, bytes)));
      runs.readFile.push(await timed(() => D.readFile(path), lastWord));
      runs.schemePost.push(await timed(async () => (await fetch("/bare/sink", {method: "POST", body: bytes})).text()));
      runs.schemeGet.push(await timed(async () => (await fetch("/bare/source?n=" + n, {cache: "no-store"})).arrayBuffer(), sameLength));
      runs.invokeSink.push(await timed(() => ipc.invoke("bench_sink", bytes), a => a === n));
      runs.invokeSource.push(await timed(() => ipc.invoke("bench_source", {n}), sameLength));
    }
    await D.removeFile(path);
    out.sizes.push({mib, runs});
  }
});
)JS";

// Filled in main before the page runs; both readers clamp the asked length to its size.
Bytes g_source;  // what the bare source answers, cut to the asked length

// Returns the raw value of the first pair whose key matches, with no percent-decoding, and an
// empty string when the query or key is absent. For "/bare/source?n=1048576" and key "n" it looks
// for "n=" and returns "1048576".
std::string query_value(const std::string& uri, const std::string& key) {
  auto q = uri.find('?');
  if (q == std::string::npos) return {};
  std::string query = uri.substr(q + 1);
  std::string want = key + "=";
  for (std::size_t at = 0; at < query.size();) {
    auto end = query.find('&', at);
    // The last pair has no '&' after it, so it runs to the end of the string.
    std::string part = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Since the '=' is part of the match, key "n" does not match a pair such as "nn=5".
    if (part.starts_with(want)) return part.substr(want.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}


// The bare scheme: answered right here on the main thread, no worker, no command.
bool serve_bare(const SchemeRequest& req, const SchemeResponder& respond) {
  if (req.path == "/bare/source") {
    // A missing or non-numeric n parses as 0 and gives an empty body; one above the source's size
    // is cut to it, which keeps the end iterator below in range.
    std::size_t n = std::min<std::size_t>(std::strtoull(query_value(req.uri, "n").c_str(), nullptr, 10), g_source.size());
    SchemeResponse r;
    // no-store keeps a later round from being answered out of a cache instead of by this handler.
    r.headers = {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}};
    r.body.assign(g_source.begin(), g_source.begin() + static_cast<std::ptrdiff_t>(n));
    respond(std::move(r));
    return true;
  }
  // The layer hands a scheme handler no body; the bytes have crossed to this process all the same.
  if (req.path == "/bare/sink") {
    respond(bench::text_response(200, "text/plain", "ok"));
    return true;
  }
  return false;
}

void print_report(const nlohmann::json& report) {
  struct Row {
    const char* key;
    const char* label;
  };
  // The keys must match those of `runs` in the script. Rows are grouped by direction: three from
  // page to host, then three from host to page.
  const Row rows[] = {
      {"writeFile", "writeFile (bridge, dispatcher, atomic write)"},
      {"schemePost", "bare scheme POST, page to host"},
      {"invokeSink", "invoke POST, no command, page to host"},
      {"readFile", "readFile (bridge, dispatcher, file read)"},
      {"schemeGet", "bare scheme GET, host to page"},
      {"invokeSource", "invoke answer, no command, host to page"},
  };
  bench::print_rate_head(46, "transfer");
  for (const auto& size : report["sizes"]) {
    int mib = size["mib"].get<int>();
    for (const Row& row : rows) {
      std::vector<double> ms = size["runs"][row.key].get<std::vector<double>>();
      // With zero rounds the lists are empty and there is no sample to take a rate from.
      if (ms.empty()) continue;
      bench::print_rate_row(46, row.label, mib, ms);
    }
  }
}

}  // namespace

int main(int, char** argv) {
  auto settings = bench::start_page_bench({1, 16, 64});
  if (!settings) return 2;
  g_source = bench::make_source(settings->sizes);

  App app(bench::page_app_options("com.veltrane.bench.files"));
  auto commands = bench::file_commands_for(settings->dir);

  app.register_scheme("veltrane", bench::page_scheme(bench::page_html("files bench", kScript), serve_bare));
  bench::PageReport report(bench::page_config(*settings), print_report);
  app.set_invoke_handler([commands, report](Invoke inv, InvokeResponder respond) {
    // The script compares this number with n, so a body that arrives short fails its check.
    if (inv.command == "bench_sink") return respond(InvokeReply::json(std::to_string(inv.body.size())));
    if (inv.command == "bench_source") {
      // With exceptions off, bad JSON yields a discarded value, which is not an object, so n
      // becomes 0 and the answer is empty.
      auto args = nlohmann::json::parse(to_string(inv.body), nullptr, false);
      std::size_t n = args.is_object() && args["n"].is_number_unsigned() ? args["n"].get<std::size_t>() : 0;
      return respond(InvokeReply::bytes(
          Bytes(g_source.begin(), g_source.begin() + static_cast<std::ptrdiff_t>(std::min(n, g_source.size())))));
    }
    // Must come before the call below, which moves inv and respond away.
    if (report.answer(inv, respond)) return;
    commands(std::move(inv), std::move(respond));
  });

  int rc = bench::run_page(app, argv[0], "files bench");
  if (report.status() == 0) bench::print_shell_share(*settings, g_source);
  // A non-zero code from the page run takes precedence over the report's status.
  return rc != 0 ? rc : report.status();
}
