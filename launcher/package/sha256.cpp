/*
 * Hashes a byte stream through one OpenSSL digest context that the object owns: create() readies
 * it, update() takes the chunks in stream order, and finish() ends the digest, each returning a
 * failure as text.
 */
#include "launcher/package/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace orvo {

namespace {

std::string openssl_error(const char* what) {
    // Takes the oldest entry off this thread's OpenSSL error queue; when the queue is empty,
    // `what` alone names the failed call.
    unsigned long code = ERR_get_error();
    if (code == 0) return std::string(what) + " failed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

void Sha256::Deleter::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

std::expected<Sha256, std::string> Sha256::create() {
    // Owned from here on, so a failed init below frees the context too.
    std::unique_ptr<evp_md_ctx_st, Deleter> ctx(EVP_MD_CTX_new());
    if (!ctx) return std::unexpected(openssl_error("EVP_MD_CTX_new"));
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(openssl_error("EVP_DigestInit_ex"));
    return Sha256(std::move(ctx));
}

std::expected<void, std::string> Sha256::update(std::span<const std::byte> bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
        return std::unexpected(openssl_error("EVP_DigestUpdate"));
    return {};
}

std::expected<std::string, std::string> Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1)
        return std::unexpected(openssl_error("EVP_DigestFinal_ex"));
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first: byte 0x3a gives '3', then 'a'.
        hex.push_back(HEX[digest[i] >> 4]);
        hex.push_back(HEX[digest[i] & 0xf]);
    }
    return hex;
}

}  // namespace orvo
