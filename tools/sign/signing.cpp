/*
 * Creates Ed25519 key pairs and signs package and delta digests through OpenSSL, passing keys and
 * signatures around as text. Both signing entry points build their message with the launcher's own
 * function and then share one path that parses the PEM, signs and encodes the result. No key is
 * kept between calls, so the private PEM is parsed afresh for each operation. Failures come back
 * as strings in std::expected, with OpenSSL's own reason where it queued one.
 */
#include "tools/sign/signing.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <memory>

#include "launcher/package/package_signature.hpp"
#include "launcher/support/text.hpp"

namespace signing {

namespace {

using Failure = std::unexpected<std::string>;

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// ERR_get_error takes the oldest entry off the thread's error queue. An empty queue gives code 0,
// and the text is then just "EVP_DigestSign failed", for example.
std::string openssl_error(const char* what) {
    const unsigned long code = ERR_get_error();
    if (code == 0) return std::string(what) + " failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

std::expected<Pkey, std::string> read_private_key(std::string_view pem) {
    // The BIO reads the caller's bytes in place without copying them, so pem has to stay alive
    // until parsing ends.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return Failure(openssl_error("BIO_new_mem_buf"));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) return Failure(openssl_error("reading the private key"));
    // The PEM reader accepts other key types too, such as RSA, so the type is checked before the
    // key is used.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return Failure(std::string("the private key is not an Ed25519 key"));
    return key;
}

std::expected<std::string, std::string> public_base64(EVP_PKEY* key) {
    orvo::PublicKey raw{};
    std::size_t length = raw.size();
    // length goes in as the buffer's capacity and comes back as the bytes written.
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
        return Failure(openssl_error("EVP_PKEY_get_raw_public_key"));
    return orvo::to_base64(raw);
}

std::expected<std::string, std::string> sign_message(std::string_view private_pem,
                                                     const std::string& message) {
    auto key = read_private_key(private_pem);
    if (!key) return Failure(key.error());
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    orvo::Signature signature{};
    std::size_t length = signature.size();
    // The digest argument is null because Ed25519 hashes internally. It also signs only in one
    // shot, so the whole message goes to EVP_DigestSign instead of through update calls.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != signature.size())
        return Failure(openssl_error("EVP_DigestSign"));
    return orvo::to_base64(signature) + "\n";
}

}  // namespace

std::expected<KeyPair, std::string> generate_key_pair() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1)
        return Failure(openssl_error("EVP_PKEY_keygen"));
    const Pkey key(made);
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    // With no cipher or passphrase the PEM is written unencrypted, so its secrecy rests on how the
    // caller stores it.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return Failure(openssl_error("PEM_write_bio_PrivateKey"));
    char* data = nullptr;
    // data points into the BIO's own buffer and is not NUL-terminated, so the string is built from
    // the size, before bio is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    auto pub = public_base64(key.get());
    if (!pub) return Failure(pub.error());
    return KeyPair{.private_pem = std::string(data, static_cast<std::size_t>(size)),
                   .public_base64 = *pub};
}

std::expected<std::string, std::string> public_key_of(std::string_view private_pem) {
    auto key = read_private_key(private_pem);
    if (!key) return Failure(key.error());
    return public_base64(key->get());
}

std::expected<std::string, std::string> sign_package(std::string_view private_pem,
                                                     std::string_view version,
                                                     std::string_view sha256) {
    return sign_message(private_pem, orvo::package_signing_message(version, sha256));
}

std::expected<std::string, std::string> sign_delta(std::string_view private_pem,
                                                   std::string_view version,
                                                   std::string_view from_version,
                                                   std::string_view sha256) {
    // Both versions are plain string views, so swapping them would still compile but sign the
    // opposite direction.
    return sign_message(private_pem, orvo::delta_signing_message(version, from_version, sha256));
}

std::expected<std::string, std::string> published_digest(std::string_view checksum_text) {
    // Trimming comes first so that 64 digits and a line break, 65 bytes, still pass. A digest
    // followed by a file name fails.
    const std::string_view digest = orvo::trim_unicode_space(checksum_text);
    const bool lower_hex = std::ranges::all_of(
        digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    // all_of is true for empty text, so the length test is what rejects an empty file.
    if (digest.size() != 64 || !lower_hex)
        return Failure(std::string("the checksum file does not hold 64 lower-case hex digits"));
    return std::string(digest);
}

}  // namespace signing
