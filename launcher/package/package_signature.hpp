#pragma once

// Ed25519 signatures over a package's published digest, made with a key the vendor keeps off
// its servers, so that whoever controls the server, the CDN or the path cannot hand out a
// program of their own with a digest to match.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// The signature file's size limit: base64 of 64 bytes is 88 characters.
inline constexpr std::uint64_t SIGNATURE_MAX_BYTES = 1024;

// The bytes the vendor signs for one package. The version is part of it so that a signature
// for one version cannot vouch for another version's package.
std::string package_signing_message(std::string_view version, std::string_view sha256);

// The bytes the vendor signs for the delta that leads from installed version `from_version` to
// `version`: both versions are part of it, so a delta's signature vouches for that one pair.
std::string delta_signing_message(std::string_view version, std::string_view from_version,
                                  std::string_view sha256);

// Standard base64 with padding, nothing else around it.
std::string to_base64(std::span<const unsigned char> bytes);

// The 32 raw bytes of a public key in base64.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64);

// The signature file: base64 of the 64-byte signature, optionally followed by one line break.
std::expected<Signature, std::string> read_package_signature(std::string_view text);

// Whether any of `keys` (base64 public keys) signed the message for `version` and `sha256`.
// A key that does not read is a failure of its own, so a mistyped key never goes unnoticed.
std::expected<void, std::string> verify_package_signature(std::string_view version,
                                                          std::string_view sha256,
                                                          const Signature& signature,
                                                          std::span<const std::string> keys);

// Whether any of `keys` signed the message for the delta from `from_version` to `version` with
// digest `sha256`; the failures are those of verify_package_signature.
std::expected<void, std::string> verify_delta_signature(std::string_view version,
                                                        std::string_view from_version,
                                                        std::string_view sha256,
                                                        const Signature& signature,
                                                        std::span<const std::string> keys);

// The public keys the build was configured with; empty unless the build asked for signatures.
std::vector<std::string> built_in_package_keys();

}  // namespace orvo
