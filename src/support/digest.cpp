/*
 * Computes SHA-256 through an OpenSSL EVP context held behind Sha256's pointer, and renders bytes
 * as lowercase hex or Base64 text. A Sha256 starts with its context already initialised, takes any
 * number of update() calls, then finish() writes the 32 bytes; sha256() runs that sequence once
 * for one buffer.
 */
#include "support/digest.hpp"

#include <openssl/evp.h>

namespace ostrel::digest {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_->md, data, size); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return out;
}

Sha256Digest sha256(const void* data, std::size_t size) {
  Sha256 h;
  h.update(data, size);
  return h.finish();
}

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Two characters per byte, high nibble first: 0xA5 gives "a5".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  // Four characters for each started group of 3 bytes (32 bytes give 4 * 11 = 44); the string is
  // then cut to the length EVP_EncodeBlock reports.
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace ostrel::digest
