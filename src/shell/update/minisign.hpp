// Verification of minisign signatures (Ed25519 through libsodium), for
// update packages: the key id of the signature must be the public key's, the
// signature must verify over the file (prehashed with BLAKE2b-512 in the
// default "ED" form, or the file itself in the legacy "Ed" form), and the
// global signature must verify over the signature and the trusted comment,
// so that neither can be altered. Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace ostrel::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the key as the build setting holds it (base64 of the whole public
// key file, 152 characters for the usual comment), the file's text, or its
// bare base64 key line.
Result<PublicKey> read_public_key(std::string_view text);

// The trusted comment of a signature that verifies over the file open as
// `fd` (read from its start, whatever the file offset); an error otherwise.
// `signature` is the text of the .minisig file. The default (prehashed) form
// reads the file in blocks and holds none of it; the legacy form signs the
// bytes themselves, so the file is mapped whole for it.
Result<std::string> verify_file(const PublicKey& key, std::string_view signature, int fd);

// The key id as minisign prints it (16 upper-case hex digits, last byte first).
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace ostrel::shell::minisign
