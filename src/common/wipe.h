#pragma once
// Secrets are wiped from memory after use, before their bytes go back to the allocator. glibc's
// explicit_bzero, which the compiler may not leave out: no library to load for it.
#include <string.h>

#include <string>

namespace vt {

inline void wipe_secret(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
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
