#pragma once

// The vendor's side of package signatures: making a key pair and signing a published digest.
// The signed bytes come from the launcher's own message function, so the two never drift.

#include <expected>
#include <string>
#include <string_view>

namespace signing {

struct KeyPair {
    std::string private_pem;    // PKCS#8 PEM, to be kept away from every server
    std::string public_base64;  // what a build is configured with
};

std::expected<KeyPair, std::string> generate_key_pair();

std::expected<std::string, std::string> public_key_of(std::string_view private_pem);

// The signature file's content for `version` and `sha256`: base64 and a line break.
std::expected<std::string, std::string> sign_package(std::string_view private_pem,
                                                     std::string_view version,
                                                     std::string_view sha256);

// The signature file's content for the delta from `from_version` to `version` with `sha256`.
std::expected<std::string, std::string> sign_delta(std::string_view private_pem,
                                                   std::string_view version,
                                                   std::string_view from_version,
                                                   std::string_view sha256);

// The digest a `.sha256` file publishes, read as the launcher reads it; only 64 lower-case hex
// digits can ever match a package, so anything else is refused rather than signed.
std::expected<std::string, std::string> published_digest(std::string_view checksum_text);

}  // namespace signing
