// SHA-256 (OpenSSL, which uses the CPU's SHA extensions where present),
// Base64 and hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256: construct, feed bytes with update() in any number of pieces, then call
// finish() for the 32-byte digest. It can be moved but not copied, since the OpenSSL context
// behind ctx_ is freed with the object.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Sha256Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Digest sha256(const void* data, std::size_t size);
inline Sha256Digest sha256(std::string_view bytes) { return sha256(bytes.data(), bytes.size()); }

std::string hex(const std::uint8_t* data, std::size_t size);
std::string base64(const std::uint8_t* data, std::size_t size);
// For a digest, hex gives 64 lowercase characters and base64 gives 44, ending in one '=' of
// padding.
inline std::string hex(const Sha256Digest& d) { return hex(d.data(), d.size()); }
inline std::string base64(const Sha256Digest& d) { return base64(d.data(), d.size()); }

}  // namespace ostrel::digest
