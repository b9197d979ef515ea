// The signature file comes from the vendor's server (or whoever stands in its place) at every
// signed installation; the key list comes from the build. Both readers must take exactly the
// one canonical base64 text of their length, and no signature but the vendor's may verify.

#include "launcher/package/package_signature.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"

namespace {

// A key pair made once for this target; its private half was discarded, and SIGNED is its
// signature of version 1.0.0 with DIGEST (also the first seed), so only that text may verify.
const std::string KEY = "wNtd6A9TOT5uSZEPXlmoHJqaqn3oC5HIg0HCGCPDmHI=";
const std::string SIGNED =
    "HKEp/v7Y2KFN/JNl4O+afc46sAuX6ZAQSk/Jeee/HZ/TOgrPKkNEXxn8U8DiM7MOyAKiMmm0U3hV/fD6DAkXAA==";
const std::string DIGEST(64, '7');

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Written apart from the reader: `bytes` bytes as base64 with padding, and no bit set past the
// last byte.
bool canonical_base64(std::string_view text, std::size_t bytes) {
    const std::size_t pad = (3 - bytes % 3) % 3;
    if (text.size() != (bytes + 2) / 3 * 4) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i >= text.size() - pad ? text[i] != '=' : sextet(text[i]) < 0) return false;
    if (pad == 0) return true;
    const int last = sextet(text[text.size() - pad - 1]);
    return (last & (pad == 1 ? 0x3 : 0xf)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    const auto key = orvo::read_public_key(text);
    fuzz::require(key.has_value() == canonical_base64(text, 32), "a key reads iff canonical");
    if (key) fuzz::require(orvo::to_base64(*key) == text, "a key reads back as written");

    const std::string_view body = text.ends_with("\n") ? text.substr(0, text.size() - 1) : text;
    const auto signature = orvo::read_package_signature(text);
    fuzz::require(signature.has_value() == canonical_base64(body, 64),
                  "a signature reads iff canonical, with at most one line break after it");
    if (!signature) return 0;
    fuzz::require(orvo::to_base64(*signature) == body, "a signature reads back as written");

    const std::vector<std::string> keys{KEY};
    const bool verified =
        orvo::verify_package_signature("1.0.0", DIGEST, *signature, keys).has_value();
    fuzz::require(verified == (body == SIGNED), "only the vendor's signature verifies");
    fuzz::require(!orvo::verify_package_signature("1.0.1", DIGEST, *signature, keys),
                  "no signature verifies another version");
    return 0;
}
