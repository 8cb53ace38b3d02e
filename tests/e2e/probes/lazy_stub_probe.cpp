// Calls a function of a library loaded on first use without its feature's check first, as a
// path that skipped the check would, and prints what became of the call.
#include <openssl/sha.h>

#include <cstdio>
#include <exception>

int main() {
  unsigned char digest[SHA256_DIGEST_LENGTH] = {};
  try {
    SHA256(reinterpret_cast<const unsigned char*>("room"), 4, digest);
    std::printf("called: %02x\n", digest[0]);
  } catch (const std::exception& e) {
    std::printf("caught: %s\n", e.what());
  }
  return 0;
}
