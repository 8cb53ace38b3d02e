#pragma once
// Secrets are wiped from memory after use, before their bytes go back to the allocator.
#include <sodium.h>

#include <string>

namespace vt {

inline void wipe_secret(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// Wipes the secret it holds when it goes out of scope.
class WipedSecret {
 public:
  explicit WipedSecret(std::string& s) : s_(s) {}
  ~WipedSecret() { wipe_secret(s_); }
  WipedSecret(const WipedSecret&) = delete;
  WipedSecret& operator=(const WipedSecret&) = delete;

 private:
  std::string& s_;
};

}  // namespace vt
