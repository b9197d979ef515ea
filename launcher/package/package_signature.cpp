/*
 * Checks Ed25519 signatures over short messages that name a version and a digest, and reads the
 * base64 texts that keys and signatures come in. A verify function builds its message, then
 * OpenSSL tries it against the given keys. Decoding leans on the encoder: a text counts only if
 * encoding its bytes gives the same text back. The digest is taken as text and nothing here hashes
 * a package, so the caller has to match that digest to the bytes it holds.
 */
#include "launcher/package/package_signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace orvo {

namespace {

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// OpenSSL's decoder skips blanks and accepts odd padding; only the one canonical text of
// exactly N bytes is taken here, so the signature file has a single valid spelling.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decode_base64(std::string_view text) {
    // Three bytes take four characters, the last group rounded up: 32 bytes give 44 characters
    // with one '=', 64 bytes give 88 with two.
    constexpr std::size_t LENGTH = (N + 2) / 3 * 4;
    if (text.size() != LENGTH) return std::nullopt;
    const std::size_t padding = (3 - N % 3) % 3;
    for (std::size_t i = 0; i < LENGTH; ++i) {
        const bool pad = i >= LENGTH - padding;
        if (pad ? text[i] != '=' : BASE64_ALPHABET.find(text[i]) == std::string_view::npos)
            return std::nullopt;
    }
    std::array<unsigned char, LENGTH / 4 * 3> decoded{};
    const std::string copy(text);
    // OpenSSL counts padding as zero bytes, so a 32-byte key decodes to 33 and a 64-byte signature
    // to 66; the copy below drops the surplus.
    if (EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(copy.data()),
                        static_cast<int>(LENGTH)) != static_cast<int>(decoded.size()))
        return std::nullopt;
    std::array<unsigned char, N> bytes{};
    std::copy_n(decoded.begin(), N, bytes.begin());
    // Bits past the last byte must be zero, or two texts would read as the same bytes.
    if (to_base64(bytes) != text) return std::nullopt;
    return bytes;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool verifies(const PublicKey& key, std::string_view message, const Signature& signature) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Ed25519 does its own hashing, so no digest is named here and the message goes in whole
    // through the one-shot call below.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Whether any key verifies; a key that does not read is a failure of its own.
std::expected<bool, std::string> any_key_verifies(std::string_view message,
                                                  const Signature& signature,
                                                  std::span<const std::string> keys) {
    bool verified = false;
    for (const std::string& text : keys) {
        auto key = read_public_key(text);
        if (!key) return std::unexpected(key.error());
        // A match does not end the loop: later keys are still read, so a malformed one fails the
        // check even after a good one. An empty list ends as false.
        verified = verified || verifies(*key, message, signature);
    }
    return verified;
}

}  // namespace

// The first line differs from the delta message's, so the two kinds cannot stand in for each
// other. The line breaks keep the fields apart, which holds as long as no field contains one. The
// signer must build the same bytes, so a change here voids signatures already made.
std::string package_signing_message(std::string_view version, std::string_view sha256) {
    std::string message = "orvo-cli package\n";
    message.append(version).append("\n").append(sha256).append("\n");
    return message;
}

// The target version comes before the installed one, so a signature for 1.0 to 1.1 does not serve
// for the way back.
std::string delta_signing_message(std::string_view version, std::string_view from_version,
                                  std::string_view sha256) {
    std::string message = "orvo-cli delta\n";
    message.append(version).append("\n").append(from_version).append("\n");
    message.append(sha256).append("\n");
    return message;
}

std::string to_base64(std::span<const unsigned char> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        // Missing bytes count as zero: a lone 0xFF becomes 0xFF0000, whose 6-bit values are 63,
        // 48, 0 and 0. As n is 1, two characters are written and the rest is padding: "/w==".
        for (std::size_t j = 0; j < 3; ++j) group = group << 8 | (j < n ? bytes[i + j] : 0u);
        for (std::size_t j = 0; j < 4; ++j)
            text.push_back(j <= n ? BASE64_ALPHABET[group >> (18 - 6 * j) & 0x3f] : '=');
    }
    return text;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view base64) {
    if (auto key = decode_base64<32>(base64)) return *key;
    return std::unexpected("the key \"" + std::string(base64.substr(0, 64)) +
                           "\" is not base64 of 32 bytes");
}

std::expected<Signature, std::string> read_package_signature(std::string_view text) {
    // Only one \n goes; after a \r\n the \r stays, and 89 characters fail the length check.
    if (text.ends_with("\n")) text.remove_suffix(1);
    if (auto signature = decode_base64<64>(text)) return *signature;
    return std::unexpected(std::string("the signature file is not base64 of 64 bytes"));
}

std::expected<void, std::string> verify_package_signature(std::string_view version,
                                                          std::string_view sha256,
                                                          const Signature& signature,
                                                          std::span<const std::string> keys) {
    // The result has two levels: an error is a key that could not be read, false is no match, as
    // with an empty list.
    auto verified = any_key_verifies(package_signing_message(version, sha256), signature, keys);
    if (!verified) return std::unexpected(verified.error());
    if (*verified) return {};
    return std::unexpected("no trusted key signed version " + std::string(version) +
                           " with digest " + std::string(sha256));
}

std::expected<void, std::string> verify_delta_signature(std::string_view version,
                                                        std::string_view from_version,
                                                        std::string_view sha256,
                                                        const Signature& signature,
                                                        std::span<const std::string> keys) {
    auto verified =
        any_key_verifies(delta_signing_message(version, from_version, sha256), signature, keys);
    if (!verified) return std::unexpected(verified.error());
    if (*verified) return {};
    return std::unexpected("no trusted key signed the delta from " + std::string(from_version) +
                           " to version " + std::string(version) + " with digest " +
                           std::string(sha256));
}

}  // namespace orvo
