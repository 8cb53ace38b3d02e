#pragma once
// Long page reports. A window title holds at most 1000 characters, so a page with much to say
// writes its report as JSON to a granted file through the bridge and then reports only
// {"written": true} (or what went wrong) through the title.
#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace vt::e2e {

// The page side: `finish(result)` writes the report to `path` and announces it.
inline constexpr const char* kReportFileScript = R"JS(
window.finishReport = async function (path, result) {
  try {
    await window.veltraneDesktop.writeFile(path, new TextEncoder().encode(JSON.stringify(result)));
    vtReport({written: true});
  } catch (e) {
    vtReport({written: false, error: String(e && e.message || e).slice(0, 600),
              exception: result && result.exception ? String(result.exception).slice(0, 300) : null});
  }
};
)JS";

inline void install_report_file_script(const fs::path& site_root) {
  install_report_script(site_root);
  write_file(site_root / "report-file.js", kReportFileScript);
}

// Waits for the title's announcement, then reads the report file; none (with a failure
// recorded) when either is missing.
inline std::optional<nlohmann::json> wait_for_report_file(const Display& display, const fs::path& file,
                                                          std::chrono::milliseconds timeout) {
  auto title = wait_for_report(display, timeout);
  if (!title) {
    ADD_FAILURE() << "the page never reported";
    return std::nullopt;
  }
  if ((*title)["written"] != true) {
    ADD_FAILURE() << "the page could not write its report: " << title->dump();
    return std::nullopt;
  }
  auto report = nlohmann::json::parse(slurp(file), nullptr, false);
  if (report.is_discarded()) {
    ADD_FAILURE() << "unreadable report: " << slurp(file);
    return std::nullopt;
  }
  return report;
}

// SHA-256 of a file as lower-case hex, by the system's own tool (not our code).
inline std::string sha256_file(const fs::path& p) {
  std::string cmd = "sha256sum -b '" + p.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    pclose(f);
  }
  return out.substr(0, out.find(' '));
}

}  // namespace vt::e2e
