// The root side of a .deb update. The package lies in the user's cache, where any process of
// that user can replace it while the administrator's password prompt is up, so the path alone
// is not trusted: the file is copied into a folder of root's own, the copy's SHA-256 is
// compared with the one the shell verified, and only that copy reaches apt-get. Whatever lies
// at the path is opened without waiting (a FIFO there would hold root) and without following a
// link, and only a regular file of the verified size is read, no further than that size.
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/deb_install/protocol.h"

extern char** environ;

namespace {

using vt::deb_install::kExitChanged;
using vt::deb_install::kExitUnusable;

int say(int code, const char* what) {
  std::fprintf(stderr, "veltrane-deb-install: %s\n", what);
  return code;
}

bool from_hex(const char* hex, unsigned char (&out)[crypto_hash_sha256_BYTES]) {
  if (std::strlen(hex) != 2 * crypto_hash_sha256_BYTES) return false;
  size_t got = 0;
  return sodium_hex2bin(out, sizeof out, hex, std::strlen(hex), nullptr, &got, nullptr) == 0 && got == sizeof out;
}

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies the first `size` bytes of `in` to `out`, hashing what is written; false on a read or
// write failure. `*longer` is set when `in` holds more than that (it grew since its fstat).
bool copy_hashed(int in, int out, unsigned long long size, unsigned char (&digest)[crypto_hash_sha256_BYTES],
                 bool* longer) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> buf(1 << 20);
  unsigned long long left = size;
  while (left > 0) {
    const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    ssize_t n = ::read(in, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // shorter than verified
    crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
    if (!write_all(out, buf.data(), static_cast<size_t>(n))) return false;
    left -= static_cast<unsigned long long>(n);
  }
  unsigned char one;
  ssize_t more;
  do {
    more = ::read(in, &one, 1);
  } while (more < 0 && errno == EINTR);
  *longer = more != 0;
  crypto_hash_sha256_final(&st, digest);
  return ::fsync(out) == 0;
}

// A decimal size of at most 2^53 (no package comes near), or false.
bool size_from(const char* text, unsigned long long* out) {
  if (!*text || std::strlen(text) > 16) return false;
  unsigned long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long long>(*p - '0');
  }
  if (v > (1ull << 53)) return false;
  *out = v;
  return true;
}

int run_apt(const char* apt, const std::string& package) {
  std::vector<std::string> args = {apt, "install", "--yes", "--no-remove", package};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, apt, nullptr, nullptr, argv.data(), environ) != 0)
    return say(kExitUnusable, "apt-get could not be started");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return say(kExitUnusable, "apt-get could not be waited for");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || argv[1][0] != '/') return say(kExitUnusable, "usage: <apt-get> <sha256> <size> <package>");
#ifdef VT_DEB_INSTALL_ANY_APT
  const char* apt = argv[1];  // the tests' build: their stand-in installer
#else
  // Whatever the caller names, root runs only the system's installer.
  const char* apt = "/usr/bin/apt-get";
#endif
  if (sodium_init() < 0) return say(kExitUnusable, "libsodium could not start");
  unsigned char expected[crypto_hash_sha256_BYTES];
  if (!from_hex(argv[2], expected)) return say(kExitUnusable, "the hash is not 64 hexadecimal digits");
  unsigned long long size = 0;
  if (!size_from(argv[3], &size)) return say(kExitUnusable, "the size is not a decimal number of bytes");
  ::umask(077);

  // O_NONBLOCK: opening a FIFO or a device must not wait; it is refused below before any read.
  int in = ::open(argv[4], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return say(kExitUnusable, "the package cannot be opened");
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return say(kExitUnusable, "the package is not a regular file");
  }
  if (static_cast<unsigned long long>(st.st_size) != size) {
    ::close(in);
    return say(kExitChanged, "the package is not the size that was verified; nothing was installed");
  }
  // Reads of a regular file wait for the disk as they should.
  int flags = ::fcntl(in, F_GETFL);
  if (flags < 0 || ::fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(in);
    return say(kExitUnusable, "the package cannot be read");
  }

  // A folder only root can enter; apt-get wants a name ending in .deb.
  char folder[] = "/tmp/veltrane-update-XXXXXX";
  if (!::mkdtemp(folder)) {
    ::close(in);
    return say(kExitUnusable, "no private folder could be made");
  }
  const std::string copy = std::string(folder) + "/update.deb";
  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  unsigned char got[crypto_hash_sha256_BYTES];
  bool longer = false;
  bool copied = out >= 0 && copy_hashed(in, out, size, got, &longer);
  ::close(in);
  if (out >= 0) ::close(out);

  int code;
  if (longer) code = say(kExitChanged, "the package is not the size that was verified; nothing was installed");
  else if (!copied) code = say(kExitUnusable, "the package could not be copied");
  else if (sodium_memcmp(got, expected, sizeof got) != 0)
    code = say(kExitChanged, "the package changed after it was verified; nothing was installed");
  else code = run_apt(apt, copy);
  ::unlink(copy.c_str());
  ::rmdir(folder);
  return code;
}
