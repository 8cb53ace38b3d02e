// The update package's download: a signed package fetched from an HTTPS file server on
// loopback (openssl s_server -WWW with a per-run test CA) into a private file, hashed as it is
// written and its minisign signature checked (`download_verified`), beside the floor: a bare
// libcurl download of the same file to disk. The two alternate in one run; the ratio of the
// medians is printed (goal: at most 1.25). Not a test.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/self_update.h"
#include "support/minisign_keys.h"

#include "../support/https_files.h"

namespace fs = std::filesystem;
using namespace vt::account;

namespace {

std::size_t write_to_fd(char* data, std::size_t size, std::size_t count, void* user) {
  int fd = *static_cast<int*>(user);
  std::size_t n = size * count, done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w <= 0) return 0;
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// The floor: libcurl's easy interface writing the body to a new file, nothing else.
bool bare_download(const std::string& url, const fs::path& to, const std::string& ca) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_fd);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  ::close(fd);
  ::unlink(to.c_str());
  return rc == CURLE_OK && status == 200;
}

// The shell's HTTP client writing to a file, without the hash or the check (where the time goes).
bool client_download(const vt::net::Client& client, const std::string& url, const fs::path& to) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  vt::net::BodySink sink;
  sink.data = [&](const char* data, std::size_t size) -> vt::Status {
    char* p = const_cast<char*>(data);
    if (write_to_fd(p, 1, size, &fd) != size) return vt::err("write");
    return {};
  };
  vt::net::Request req;
  req.url = url;
  auto r = client.send(req, sink);
  ::close(fd);
  ::unlink(to.c_str());
  return r.ok() && r->status == 200;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* dir_env = std::getenv("VT_BENCH_DIR");
  const fs::path dir = dir_env ? fs::path(dir_env) : fs::temp_directory_path() / "vt-update-bench";
  const int mib = std::getenv("VT_BENCH_MIB") ? std::atoi(std::getenv("VT_BENCH_MIB")) : 256;
  const int reps = std::getenv("VT_BENCH_REPS") ? std::atoi(std::getenv("VT_BENCH_REPS")) : 5;
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "out");

  const fs::path package = dir / "www" / "package.bin";
  {
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < mib; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  vt::testing::MinisignKeys keys(dir / "keys");
  std::unique_ptr<vt::bench::HttpsFiles> server;
  try {
    server = std::make_unique<vt::bench::HttpsFiles>(dir / "www", dir / "ca");
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  const std::string url = server->origin() + "/package.bin";

  ReleaseManifest m;
  m.version = "0.12.0";
  m.url = url;
  m.signature = keys.sign_file(package, vt::testing::MinisignKeys::Prehashed, "timestamp:1 file:package.bin version:0.12.0");
  const std::string pubkey = keys.pubkey();
  vt::net::Client client(package_client_options());

  std::vector<double> bare, verified, plain_client;
  int failures = 0;
  for (int round = 0; round <= reps; ++round) {
    // The order turns each round; round 0 warms both up and is not counted.
    if (round > 0) {
      auto t0 = std::chrono::steady_clock::now();
      if (!client_download(client, url, dir / "out" / "client.bin")) ++failures;
      plain_client.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    for (int k = 0; k < 2; ++k) {
      const bool floor_now = (round + k) % 2 == 0;
      auto t0 = std::chrono::steady_clock::now();
      bool ok = true;
      if (floor_now) {
        ok = bare_download(url, dir / "out" / "bare.bin", server->ca_cert().string());
      } else {
        auto got = download_verified(m, pubkey, {dir / "out", false, "verified.bin"}, client);
        ok = got.ok();
        if (got) discard_package(*got);
        else std::cerr << update_error_category(got.failure()) << "\n";
      }
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) ++failures;
      if (round > 0) (floor_now ? bare : verified).push_back(ms);
    }
  }
  server->stop();
  fs::remove_all(dir);
  if (failures) {
    std::cerr << failures << " downloads failed\n";
    return 1;
  }
  const double b = median(bare), v = median(verified);
  const double rate = mib / (b / 1000.0);
  std::cout << mib << " MiB package, " << reps << " runs of each\n";
  std::cout << "bare libcurl to disk:        median " << b << " ms (" << rate << " MiB/s)\n";
  std::cout << "download, hash and verify:   median " << v << " ms\n";
  std::cout << "(the shell's client to disk: median " << median(plain_client) << " ms)\n";
  std::cout << "ratio verified / bare: " << v / b << " (goal: at most 1.25)\n";
  nlohmann::json result = {{"mib", mib}, {"bare_ms", b}, {"verified_ms", v}, {"ratio", v / b}};
  std::cout << "RESULT " << result.dump() << "\n";
  return 0;
}
