#pragma once

// Incremental SHA-256 over OpenSSL's EVP interface, so a download can be hashed as it arrives.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace orvo {

class Sha256 {
  public:
    static std::expected<Sha256, std::string> create();

    std::expected<void, std::string> update(std::span<const std::byte> bytes);
    // 64 lower-case hex digits; the object cannot be updated afterwards.
    std::expected<std::string, std::string> finish();

  private:
    struct Deleter {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    explicit Sha256(std::unique_ptr<evp_md_ctx_st, Deleter> ctx) : ctx_(std::move(ctx)) {}

    std::unique_ptr<evp_md_ctx_st, Deleter> ctx_;
};

}  // namespace orvo
