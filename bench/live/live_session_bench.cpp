// One session host on one thread: commits with 20 joined clients (the local host page and 19
// editors, each edit setting two keys of its own with r), the clock advanced by the benchmark so
// that pacing never binds; frames in, every output encoded (and sealed for paired editors).
// Beside it, in the same run: the raw libsodium cost of opening and sealing the same frames, and
// one tick with 100 000 live holds against one with none. Ratios and a RESULT line at the end.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "live/msg/envelope.h"
#include "live/session/pairing.h"
#include "live/session/session_host.h"
#include "live/session/spake2.h"

#include "../support/median_reporter.h"

namespace {

using namespace vt::live;
using vt::Bytes;

constexpr std::uint32_t kEditors = 19;
constexpr std::uint64_t kPage = 1;

Value U(std::uint64_t v) { return Value::uint(v); }
Value T(std::string s) { return Value::text(std::move(s)); }

Envelope message(std::string t, Value body) {
  Envelope e(std::move(t));
  e.b = std::move(body);
  return e;
}

SessionConfig config() {
  SessionConfig c;
  c.people_limit = 100;
  return c;
}

// A session host with the page and 19 editors joined; `paired` pairs every editor first.
struct World {
  explicit World(bool paired) : host(config(), system_random()) {
    host.open(kPage, "local", true, now);
    feed(kPage, message("hello", map_body({{"v", U(1)}, {"schema", U(1)}, {"role", T("host")}})));
    Envelope inv = message("invite", map_body({{"ttl", U(600000)}}));
    feed(kPage, inv);
    for (std::uint32_t i = 0; i < kEditors; ++i) {
      const std::uint64_t conn = 10 + i;
      if (paired) {
        host.open(conn, "lan", false, now);
        pair(conn);
      } else {
        host.open(conn, "local", true, now);
      }
      feed(conn, message("hello", map_body({{"v", U(1)}, {"schema", U(1)}, {"name", T("e" + std::to_string(i))}})));
      const std::uint32_t c = *host.session().peer(conn)->client;
      feed(kPage, message("approve", map_body({{"c", U(c)}})));
      editors.push_back({conn, c, 0, 0});
    }
  }

  // Encodes `e` for `conn`: sealed with the joiner's key once it paired.
  Bytes frame(std::uint64_t conn, const Envelope& e) {
    Bytes plain = encode_envelope(e);
    auto k = joiner_keys.find(conn);
    if (k == joiner_keys.end()) return plain;
    return *seal_frame(k->second, FrameKind::data, plain);
  }
  void feed(std::uint64_t conn, const Envelope& e) {
    Bytes f = frame(conn, e);
    host.handle_frame(conn, f, now, out);
    last_out = std::move(out);
    out.clear();
  }

  void pair(std::uint64_t conn) {
    const JoinCode* code = nullptr;
    std::string kid;
    for (const auto& [k, c] : host.session().codes())
      if (c.kind == CodeKind::invite) kid = k, code = &c;
    auto sp = Spake2::start(Spake2Side::a, code->secret, pairing_identity(PairingSide::joiner, code->context),
                            pairing_identity(PairingSide::host, code->context), system_random());
    Pairing p;
    p.secret = code->secret;
    p.context = code->context;
    feed(conn, message("pake", map_body({{"kid", T(kid)}, {"m", Value::bytes(Bytes(sp.message().begin(), sp.message().end()))}})));
    auto answer = decode_envelope(last_out.at(0).item.bytes);
    auto host_msg = answer->envelope.b.find("m")->as_bytes();
    std::copy(sp.message().begin(), sp.message().end(), p.joiner_message.begin());
    std::copy(host_msg.begin(), host_msg.end(), p.host_message.begin());
    p.shared_key = *sp.finish(host_msg);
    Key32 mac = confirm_mac(p, PairingSide::joiner);
    feed(conn, message("pake", map_body({{"m", Value::bytes(Bytes(mac.begin(), mac.end()))}})));
    joiner_keys[conn] = joiner_key_state(pairing_keys(p.shared_key));
  }

  struct Editor {
    std::uint64_t conn;
    std::uint32_t c;
    std::uint64_t n;
    std::uint64_t rev;  // q of its keys' last commit
  };

  // The next editor's next edit, as a frame.
  Bytes next_edit() {
    Editor& e = editors[turn++ % kEditors];
    const std::string base = "k" + std::to_string(e.c);
    Value::Array touched;
    for (const char* s : {"a", "b"})
      touched.push_back(map_body({{"k", T(base + s)}, {"m", T("s")}, {"r", U(e.rev)}}));
    Envelope m = message("edit", map_body({{"label", T("move")},
                                           {"ops", Value::array({map_body({{"set", T(base + "a")}, {"to", U(e.n)}})})},
                                           {"touched", Value::array(std::move(touched))}}));
    m.n = ++e.n;
    e.rev = ++q;  // nothing is refused, so commits follow the edits
    current = e.conn;
    return frame(e.conn, m);
  }

  SessionHost host;
  std::uint64_t now = 1;
  std::uint64_t q = 0;
  std::uint64_t current = 0;
  std::size_t turn = 0;
  std::vector<Editor> editors;
  std::map<std::uint64_t, KeyState> joiner_keys;
  HostOutputs out, last_out;
};

// One edit in, its 20 commits out. The joiners seal their edits ahead in batches, outside the
// timing, in the order the host opens them.
void commits(benchmark::State& st, bool paired) {
  struct In {
    std::uint64_t conn, now;
    Bytes frame;
  };
  World w(paired);
  std::vector<In> batch;
  std::size_t next = 0, frames = 0;
  for (auto _ : st) {
    if (next == batch.size()) {
      st.PauseTiming();
      batch.clear();
      next = 0;
      for (int i = 0; i < 1024; ++i) {
        Bytes f = w.next_edit();
        w.now += 1;  // each editor's turn comes 19 ms later: 1.9 edits of budget for one spent
        batch.push_back({w.current, w.now, std::move(f)});
      }
      st.ResumeTiming();
    }
    const In& in = batch[next++];
    w.host.handle_frame(in.conn, in.frame, in.now, w.out);
    frames += w.out.size();
    w.out.clear();
  }
  if (w.host.session().seq() != w.q - (batch.size() - next)) st.SkipWithError("an edit was not committed");
  st.counters["frames_per_commit"] = static_cast<double>(frames) / static_cast<double>(st.iterations());
  st.counters["commits_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
void BM_commits_plain(benchmark::State& st) { commits(st, false); }
void BM_commits_paired(benchmark::State& st) { commits(st, true); }

// The floor of the paired run: libsodium opening one edit frame and sealing 19 commit frames of
// the sizes the paired run sends, with the same 11-byte associated data.
void BM_raw_sealing(benchmark::State& st) {
  World w(true);
  Bytes in = w.next_edit();
  w.now += 1;
  const std::size_t in_size = in.size() - 11 - 16;
  w.host.handle_frame(w.current, in, w.now, w.out);
  std::vector<std::size_t> sizes;
  for (const auto& o : w.out)
    if (o.conn != kPage) sizes.push_back(o.item.bytes.size() - 11 - 16);
  std::size_t biggest = in_size;
  for (auto s : sizes) biggest = std::max(biggest, s);
  Bytes plain(biggest, 0x5A), sealed(biggest + 16);
  std::uint8_t ad[11] = {1}, nonce[12] = {0x48}, key[32];
  std::fill(std::begin(key), std::end(key), 7);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + in_size, nullptr, plain.data(),
                                                      in_size, ad, sizeof ad, nullptr, nonce, key);
  std::uint64_t c = 0;
  for (auto _ : st) {
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, sealed.data(), in_size,
                                                                sealed.data() + in_size, ad, sizeof ad, nonce, key);
    benchmark::DoNotOptimize(rc);
    for (std::size_t s : sizes) {
      nonce[11] = static_cast<std::uint8_t>(++c);
      Bytes frame(s + 11 + 16);  // each frame its own buffer, as the host's are
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(frame.data() + 11, frame.data() + 11 + s, nullptr,
                                                          plain.data(), s, ad, sizeof ad, nullptr, nonce, key);
      benchmark::DoNotOptimize(frame.data());
    }
    nonce[11] = 0x48;
  }
}

// One tick with `holds` live holds (the clock stays inside their leases and the ping interval).
void BM_tick(benchmark::State& st) {
  const auto holds = static_cast<std::size_t>(st.range(0));
  World w(false);
  for (std::size_t i = 0; i < holds; i += 10000) {
    Value::Array keys;
    for (std::size_t k = i; k < std::min(holds, i + 10000); ++k) keys.push_back(T("h" + std::to_string(k)));
    w.feed(w.editors[(i / 10000) % kEditors].conn, message("hold", map_body({{"keys", Value::array(std::move(keys))}})));
  }
  if (w.host.session().holds().size() != holds) st.SkipWithError("holds not taken");
  const std::uint64_t t0 = w.now + 1;
  std::uint64_t i = 0;
  HostOutputs out;
  for (auto _ : st) {
    w.host.tick(t0 + (i++ % 1000), out);
    out.clear();
  }
  if (w.host.session().holds().size() != holds) st.SkipWithError("holds expired");
}

// The ratios, after the normal report.
void print_ratios(const vt::bench::Medians& medians) {
  auto get = [&](const std::string& k) {
    auto it = medians.find(k);
    return it == medians.end() ? 0.0 : it->second;
  };
  const double plain = get("BM_commits_plain"), paired = get("BM_commits_paired"), raw = get("BM_raw_sealing");
  const double tick0 = get("BM_tick/0"), tick_many = get("BM_tick/100000");
  if (plain <= 0 || paired <= 0 || raw <= 0 || tick0 <= 0 || tick_many <= 0) return;
  const double plain_rate = 1e9 / plain, paired_rate = 1e9 / paired;
  std::printf("\ncommits, 20 clients: plain %.0f /s (goal: at least 50000), paired %.0f /s\n", plain_rate, paired_rate);
  std::printf("paired commit %.0f ns = plain %.0f ns + sealing; raw libsodium for the same frames %.0f ns\n",
              paired, plain, raw);
  std::printf("ratio (plain + raw sealing) / paired = %.3f  (1.0: pairing costs no more than libsodium's own work)\n",
              (plain + raw) / paired);
  std::printf("tick: %.0f ns with none, %.0f ns with 100000 holds, ratio %.3f\n", tick0, tick_many,
              tick_many / tick0);
  std::printf("RESULT {\"plain_commits_per_s\": %.0f, \"paired_commits_per_s\": %.0f, \"raw_sealing_ns\": %.0f, "
              "\"paired_floor_ratio\": %.3f, \"tick_none_ns\": %.0f, \"tick_100000_holds_ns\": %.0f, "
              "\"tick_ratio\": %.3f}\n",
              plain_rate, paired_rate, raw, (plain + raw) / paired, tick0, tick_many, tick_many / tick0);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::RegisterBenchmark("BM_commits_plain", BM_commits_plain);
  benchmark::RegisterBenchmark("BM_commits_paired", BM_commits_paired);
  benchmark::RegisterBenchmark("BM_raw_sealing", BM_raw_sealing);
  benchmark::RegisterBenchmark("BM_tick", BM_tick)->Arg(0);
  benchmark::RegisterBenchmark("BM_tick", BM_tick)->Arg(100000);
  return vt::bench::run_with_ratios(argc, argv, print_ratios);
}
