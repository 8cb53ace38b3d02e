/*
 * Key generation and signing are left to the `minisign` program, run through run_quiet, and the
 * files it writes are read back and turned into Base64 text. The constructor makes the pair that
 * the signing calls then use, so each object stands for one key. The static helpers work on such
 * text alone: they decode it, split it into lines, change one part and encode it again, without
 * signing anew.
 */
#pragma once
// A minisign key pair made by Debian's `minisign` for one test, packages signed with it, and
// the forms the update settings carry: the Base64 text of the public-key file and of a .minisig
// file. Also the small surgeries the signature tests need.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/website_double.h"  // run_quiet

namespace vt::testing {

// Nothing here removes the folder: keys, signed inputs and signatures stay in it after the object
// goes.
class MinisignKeys {
 public:
  enum Form { Prehashed = 0, Legacy = 1 };

  explicit MinisignKeys(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    // -W makes a secret key without a password, so neither this run nor later signing has to ask
    // for one.
    if (run_quiet({"minisign", "-G", "-W", "-p", pub_path().string(), "-s", sec_path().string()}) != 0)
      throw std::runtime_error("minisign could not make a key pair");
  }

  std::filesystem::path pub_path() const { return dir_ / "key.pub"; }
  std::filesystem::path sec_path() const { return dir_ / "key.sec"; }

  // The Base64 text of the public-key file, as shell.json's `pubkey` holds it.
  std::string pubkey() const { return encode(read(pub_path())); }
  // The key line on its own.
  std::string key_line() const { return lines(read(pub_path())).at(1); }

  // Signs `data` ("ED" by default, "Ed" with -l); answers the Base64 text of the .minisig file.
  std::string sign(const std::string& data, Form form = Prehashed,
                   const std::string& trusted = "timestamp:1 file:package") const {
    // The counter gives each call its own file, so a later signature does not replace an earlier
    // one from the same object.
    auto file = dir_ / ("signed-" + std::to_string(counter_++));
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // minisign opens the file.
    std::ofstream(file, std::ios::binary) << data;
    return sign_file(file, form, trusted);
  }
  std::string sign_file(const std::filesystem::path& file, Form form = Prehashed,
                        const std::string& trusted = "timestamp:1 file:package") const {
    // Only the last part of the file's name is kept, so files of the same name from different
    // folders share one signature path.
    auto sig = dir_ / (file.filename().string() + ".minisig");
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec_path().string(), "-m", file.string(),
                                     "-x", sig.string(), "-t", trusted};
    // Position 2 is just after "-S".
    if (form == Legacy) argv.insert(argv.begin() + 2, "-l");
    if (run_quiet(argv) != 0) throw std::runtime_error("minisign could not sign");
    return encode(read(sig));
  }

  // This key's file with its id but the other pair's key bytes.
  std::string pubkey_with_other_key_bytes(const MinisignKeys& other) const {
    std::string mine = decode(key_line()), theirs = decode(other.key_line());
    // The decoded key line is 2 bytes of algorithm, 8 of key id, then 32 of key, hence offset 10.
    mine.replace(10, 32, theirs.substr(10, 32));
    return encode("untrusted comment: minisign public key\n" + encode(mine) + "\n");
  }

  // The last line, the signature that covers the trusted comment, is kept as it was, so it no
  // longer matches the new comment.
  static std::string with_trusted_comment(const std::string& sig_b64, const std::string& comment) {
    auto l = lines(decode(sig_b64));
    l.at(2) = "trusted comment: " + comment;
    return encode(join(l));
  }
  // `index` counts from 0 and must be below the number of lines.
  static std::string without_line(const std::string& sig_b64, std::size_t index) {
    auto l = lines(decode(sig_b64));
    l.erase(l.begin() + static_cast<long>(index));
    return encode(join(l));
  }
  static std::string with_algorithm(const std::string& sig_b64, const std::string& alg) {
    auto l = lines(decode(sig_b64));
    std::string raw = decode(l.at(1));
    // `alg` needs two characters to keep the length; the key id and signature bytes after it stay
    // in place.
    raw.replace(0, 2, alg);
    l.at(1) = encode(raw);
    return encode(join(l));
  }

  static std::string encode(const std::string& bytes) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
      // Without the unsigned casts, a byte above 0x7F could be sign-extended and spill into its
      // neighbours' bits.
      unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    // One or two bytes are left over: "Ma" gives the values 19, 22 and 4, so "TWE=", and "M" alone
    // gives "TQ==".
    if (std::size_t rest = bytes.size() - i) {
      unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      out += '=';
    }
    return out;
  }
  // Stops at the first '='. A line break throws like any other foreign character, so a file's text
  // is split into lines before its inner Base64 is decoded.
  static std::string decode(const std::string& text) {
    auto value = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
      if (c == '=') break;
      int v = value(c);
      if (v < 0) throw std::runtime_error("not Base64");
      // Old bits fall off the top of `acc` harmlessly, as fewer than 14 are ever pending. For
      // "TWE=", T and W make 12 bits: 'M' goes out and 4 wait for E.
      acc = (acc << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    return out;
  }

 private:
  // A file that cannot be opened reads as empty text.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A final line break adds no empty line: "a\nb\n" gives two lines, which join() turns back into
  // the same text.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  static std::string join(const std::vector<std::string>& l) {
    std::string out;
    for (const auto& s : l) out += s + "\n";
    return out;
  }

  std::filesystem::path dir_;
  mutable int counter_ = 0;
};

}  // namespace vt::testing
