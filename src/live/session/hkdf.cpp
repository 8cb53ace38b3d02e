#include "live/session/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>
#include <memory>

#include "live/session/labels.h"

namespace vt::live {

namespace {

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once: a fetch walks OpenSSL's provider tables.
EVP_KDF* hkdf_method() {
  static std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf.get();
}

}  // namespace

void hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  // OpenSSL refuses an empty buffer even when its length is 0, so empty inputs point at a byte.
  static const std::uint8_t kNone = 0;
  auto ptr = [](std::span<const std::uint8_t> s) {
    return const_cast<std::uint8_t*>(s.empty() ? &kNone : s.data());
  };
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(hkdf_method() ? EVP_KDF_CTX_new(hkdf_method()) : nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // With a working libcrypto this cannot fail for these inputs; a key step that silently gave
  // a wrong key would be worse than stopping.
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) std::abort();
}

Key32 hkdf_expand(std::span<const std::uint8_t> key, std::string_view label) {
  Key32 out;
  hkdf_sha256(key, as_bytes(labels::kProtocol), as_bytes(label), out);
  return out;
}

}  // namespace vt::live
