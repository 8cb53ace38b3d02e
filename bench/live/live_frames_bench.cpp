// seal_frame / open_frame against the raw ChaCha20-Poly1305 calls (same 11-byte associated data,
// one reused buffer), each size's four cases interleaved in one run. At the end the ratio of
// each frame-layer median to its raw floor (raw time / our time; 1.0 means no overhead).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "live/session/frames.h"

#include "../support/median_reporter.h"

namespace {

using vt::live::FrameKind;
using vt::live::KeyState;

// Both register_all and print_ratios walk this list, so a size added here is measured and also
// gets its ratio lines.
constexpr std::size_t kSizes[] = {64, 1024, 256 * 1024};

// Both directions are built from the same arguments, so a frame sealed with one state opens with
// another fresh state from here.
KeyState state() {
  KeyState k;
  vt::live::Key32 key;
  key.fill(7);
  k.send = vt::live::DirectionState(key, 0, vt::live::kDirHostToJoiner, 0);
  k.recv = vt::live::DirectionState(key, 0, vt::live::kDirHostToJoiner, 0);
  k.initiator = 1;
  return k;
}

void BM_seal_frame(benchmark::State& st) {
  auto n = static_cast<std::size_t>(st.range(0));
  KeyState k = state();
  vt::Bytes payload(n, 0x5A);
  for (auto _ : st) {
    auto f = vt::live::seal_frame(k, FrameKind::data, payload);
    benchmark::DoNotOptimize(f->data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

void BM_raw_encrypt(benchmark::State& st) {
  auto n = static_cast<std::size_t>(st.range(0));
  // The 16 extra bytes hold the Poly1305 tag, written right after the ciphertext: for n = 64 it
  // fills out[64] to out[79].
  vt::Bytes payload(n, 0x5A), out(n + 16);
  std::uint8_t ad[11] = {1}, nonce[12] = {0x48}, key[32];
  std::fill(std::begin(key), std::end(key), 7);
  std::uint64_t c = 0;
  for (auto _ : st) {
    nonce[11] = static_cast<std::uint8_t>(++c);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + n, nullptr, payload.data(), n, ad,
                                                        sizeof ad, nullptr, nonce, key);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

// Frames sealed ahead (one per counter) and opened in order; the state is rewound each batch,
// outside the timing.
void BM_open_frame(benchmark::State& st) {
  auto n = static_cast<std::size_t>(st.range(0));
  constexpr std::size_t kBatch = 64;
  KeyState sealer = state();
  vt::Bytes payload(n, 0x5A);
  std::vector<vt::Bytes> frames;
  // One sealer makes the whole batch, so frames[i] carries the i-th counter and has to be opened
  // at that place in the order.
  for (std::size_t i = 0; i < kBatch; ++i) frames.push_back(*vt::live::seal_frame(sealer, FrameKind::data, payload));
  KeyState k = state();
  std::size_t i = 0;
  for (auto _ : st) {
    // After 64 frames the receive state has moved past the batch. The state and the index go back
    // to the start together, since frames[0] fits only a fresh state.
    if (i == kBatch) {
      st.PauseTiming();
      k = state();
      i = 0;
      st.ResumeTiming();
    }
    auto p = vt::live::open_frame(k, frames[i++]);
    benchmark::DoNotOptimize(p->value().data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

void BM_raw_decrypt(benchmark::State& st) {
  auto n = static_cast<std::size_t>(st.range(0));
  KeyState sealer = state();
  vt::Bytes payload(n, 0x5A);
  // The frame is an 11-byte header, n bytes of ciphertext and a 16-byte tag. For n = 64 the
  // ciphertext starts at 11 and the tag at 75. The header doubles as the associated data. The raw
  // call keeps no counter, so one frame serves every pass.
  auto frame = *vt::live::seal_frame(sealer, FrameKind::data, payload);
  vt::Bytes out(n);
  // Must equal the nonce seal_frame used for the sealer's first frame; with another one the tag
  // check fails and the call returns -1.
  std::uint8_t nonce[12] = {0x48};
  for (auto _ : st) {
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, frame.data() + 11, n,
                                                                frame.data() + 11 + n, frame.data(), 11, nonce,
                                                                sealer.send.key.data());
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * n));
}

// The ratios, after the normal report.
void print_ratios(const vt::bench::Medians& medians) {
  std::printf("\nratio = raw time / frame-layer time (goal: at least 0.9)\n");
  std::string json = "RESULT {";
  for (std::size_t n : kSizes) {
    for (auto [ours, raw, word] : {std::tuple{"BM_seal_frame", "BM_raw_encrypt", "seal"},
                                   std::tuple{"BM_open_frame", "BM_raw_decrypt", "open"}}) {
      // Google Benchmark appends the argument to the name, so the lookup key is, for example,
      // "BM_seal_frame/1024".
      auto key = [&](const char* b) { return std::string(b) + "/" + std::to_string(n); };
      auto o = medians.find(key(ours)), w = medians.find(key(raw));
      // A run narrowed by a benchmark filter can lack either median; that pair is then left out of
      // the table and the RESULT line.
      if (o == medians.end() || w == medians.end()) continue;
      // With raw at 900 ns and the frame layer at 1000 ns this gives 0.900.
      double ratio = w->second / o->second;
      std::printf("%-5s %7zu B: frame layer %10.1f ns, raw %10.1f ns (CPU), ratio %.3f\n", word, n, o->second,
                  w->second, ratio);
      // "RESULT {" is 8 characters long, so a longer string already holds an entry and needs a
      // comma.
      if (json.size() > 8) json += ", ";
      json += "\"" + std::string(word) + "_" + std::to_string(n) + "\": " + std::to_string(ratio);
    }
  }
  std::printf("%s}\n", json.c_str());
}

}  // namespace

// Interleaved: for each size the four cases run one after the other.
static void register_all() {
  for (std::size_t n : kSizes) {
    auto a = static_cast<std::int64_t>(n);
    // The names here must match the strings in print_ratios, or the pair silently drops out of the
    // ratios.
    benchmark::RegisterBenchmark("BM_seal_frame", BM_seal_frame)->Arg(a);
    benchmark::RegisterBenchmark("BM_raw_encrypt", BM_raw_encrypt)->Arg(a);
    benchmark::RegisterBenchmark("BM_open_frame", BM_open_frame)->Arg(a);
    benchmark::RegisterBenchmark("BM_raw_decrypt", BM_raw_decrypt)->Arg(a);
  }
}

int main(int argc, char** argv) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return 1;
  register_all();
  return vt::bench::run_with_ratios(argc, argv, print_ratios);
}
