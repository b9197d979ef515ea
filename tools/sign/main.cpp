// skyloom-sign: the vendor's tool for package signatures.
//
//   skyloom-sign keygen --key FILE                       new key pair: the private key into
//                                                        FILE (0600), the public key printed
//   skyloom-sign sign --key FILE VERSION PKG.sha256      writes PKG.sha256.sig
//   skyloom-sign verify --public-key BASE64 VERSION PKG.sha256
//
// With `--delta-from A` before VERSION, the file is the digest of the delta from installed
// version A to VERSION (PKG.from-A.delta.sha256), and the signature vouches for that pair.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/data/version_store.hpp"
#include "launcher/package/package_signature.hpp"
#include "tools/sign/signing.hpp"

namespace {

constexpr const char* USAGE =
    "Usage: skyloom-sign keygen --key FILE\n"
    "       skyloom-sign sign --key FILE [--delta-from A] VERSION PACKAGE.sha256\n"
    "       skyloom-sign verify --public-key BASE64 [--delta-from A] VERSION PACKAGE.sha256\n";

using Result = std::expected<void, std::string>;
using Failure = std::unexpected<std::string>;

// Every file this tool reads is small; a larger one is not what it was named as.
std::expected<std::string, std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failure("cannot open " + path + ": " + std::strerror(errno));
    // One byte more than the limit tells a full-size file from an oversized one: 65536 bytes pass,
    // while a longer file fills all 65537 and is refused below without being read to its end.
    std::string text(64 * 1024 + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > 64 * 1024) return Failure(path + " is larger than 64 KiB");
    return text;
}

// Never over an existing key, never through a link, owner-only whatever the umask.
Result write_private_key(const std::string& path, const std::string& pem) {
    // O_EXCL makes an existing file an error, so a key already at this path is never truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Failure("cannot create " + path + ": " + std::strerror(errno));
    // The umask can only take bits away from the mode given to open, so fchmod sets 0600 again
    // before any key byte is written. A short write counts as failure, and fsync must succeed
    // before the key is reported as stored.
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) &&
                         ::fsync(fd) == 0;
    // Saved here because close and unlink may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    // Remove the partial file; left in place, it would also make the next attempt fail on O_EXCL.
    if (!written) {
        ::unlink(path.c_str());
        return Failure("cannot write " + path + ": " + std::strerror(error));
    }
    return {};
}

Result write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check flushes the buffer, so an error that shows up only then is still
    // reported.
    out.close();
    if (!out) return Failure("cannot write " + path);
    return {};
}

Result keygen(const std::string& key_path) {
    auto pair = signing::generate_key_pair();
    if (!pair) return Failure(pair.error());
    // The private key must be on disk before the public one is printed; otherwise a public key
    // could be handed out with no stored key to match it.
    if (auto written = write_private_key(key_path, pair->private_pem); !written) return written;
    std::cout << pair->public_base64 << "\n";
    return {};
}

// What is signed: a package as one version, or a delta as leading from one version to another.
struct Signed {
    std::string version;
    std::optional<std::string> delta_from;
    std::string checksum_path;
};

std::expected<std::string, std::string> digest_in(const Signed& what) {
    for (const auto* version : {&what.version, what.delta_from ? &*what.delta_from : nullptr}) {
        if (!version) continue;
        if (auto valid = orvo::check_version_name(*version); !valid) return Failure(valid.error());
    }
    const std::string& checksum_path = what.checksum_path;
    auto text = read_small_file(checksum_path);
    if (!text) return Failure(text.error());
    auto digest = signing::published_digest(*text);
    if (!digest) return Failure(checksum_path + ": " + digest.error());
    return digest;
}

Result sign(const std::string& key_path, const Signed& what) {
    auto digest = digest_in(what);
    if (!digest) return Failure(digest.error());
    auto pem = read_small_file(key_path);
    if (!pem) return Failure(pem.error());
    auto signature = what.delta_from
                         ? signing::sign_delta(*pem, what.version, *what.delta_from, *digest)
                         : signing::sign_package(*pem, what.version, *digest);
    if (!signature) return Failure(signature.error());
    return write_file(what.checksum_path + ".sig", *signature);
}

Result verify(const std::string& public_key, const Signed& what) {
    auto digest = digest_in(what);
    if (!digest) return Failure(digest.error());
    auto text = read_small_file(what.checksum_path + ".sig");
    if (!text) return Failure(text.error());
    auto signature = orvo::read_package_signature(*text);
    if (!signature) return Failure(signature.error());
    const std::vector<std::string> keys{public_key};
    if (what.delta_from)
        return orvo::verify_delta_signature(what.version, *what.delta_from, *digest, *signature,
                                            keys);
    return orvo::verify_package_signature(what.version, *digest, *signature, keys);
}

// VERSION CHECKSUM, or --delta-from A VERSION CHECKSUM.
std::optional<Signed> signed_args(std::span<const std::string> rest) {
    if (rest.size() == 2) return Signed{.version = rest[0], .checksum_path = rest[1]};
    if (rest.size() == 4 && rest[0] == "--delta-from")
        return Signed{.version = rest[2], .delta_from = rest[1], .checksum_path = rest[3]};
    return std::nullopt;
}

Result run(std::span<char*> args) {
    const std::vector<std::string> a(args.begin(), args.end());
    if (a.size() == 3 && a[0] == "keygen" && a[1] == "--key") return keygen(a[2]);
    const auto what = a.size() >= 3 ? signed_args(std::span(a).subspan(3)) : std::nullopt;
    if (what && a[0] == "sign" && a[1] == "--key") return sign(a[2], *what);
    if (what && a[0] == "verify" && a[1] == "--public-key") return verify(a[2], *what);
    return Failure(std::string(USAGE));
}

}  // namespace

int main(int argc, char** argv) {
    const auto done = run(std::span(argv + 1, static_cast<std::size_t>(argc - 1)));
    if (done) return 0;
    std::cerr << "skyloom-sign: " << done.error() << (done.error().ends_with("\n") ? "" : "\n");
    // The "Usage:" prefix is what separates exit code 2 from 1, so USAGE must keep starting with
    // it.
    return done.error().starts_with("Usage:") ? 2 : 1;
}
