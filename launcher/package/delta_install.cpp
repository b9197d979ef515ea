/*
 * Rebuilds a new version from the installed one out of a downloaded delta. The published digest is
 * fetched first, then the delta; its digest and, when keys are configured, its signature are
 * checked before the caller's stage callback runs the code that fills the staging folder. Every
 * failure leaves with the DELTA_NOT_USED prefix. The downloaded file serves a single attempt and
 * is discarded after it, whether or not the build succeeded.
 */
#include "launcher/package/delta_install.hpp"

#include <algorithm>
#include <string_view>

#include "launcher/data/paths.hpp"
#include "launcher/disk/folder_tree.hpp"
#include "launcher/package/beside_fetch.hpp"
#include "launcher/package/delta_apply.hpp"
#include "launcher/package/package_download.hpp"
#include "launcher/package/package_signature.hpp"
#include "launcher/support/text.hpp"
#include "launcher/support/url_scheme.hpp"

namespace orvo {

namespace {

using Failure = std::unexpected<std::string>;

// The prefix is also a marker: build_from looks for it to tell errors that already carry it from
// those that still need it.
Failure not_used(const std::string& cause) {
    return Failure(std::string(DELTA_NOT_USED) + cause);
}

// The digest is asked for first: a server without deltas answers it with a small 404, and no
// delta download begins.
std::expected<std::string, std::string> published_digest(const std::string& delta_url,
                                                         const std::string& from_version,
                                                         const InstallSettings& settings) {
    // Nothing has been downloaded yet, so the https flag comes from the URL; check_signature takes
    // it from the finished download instead.
    auto text = fetch_beside(delta_url + ".sha256", is_https(delta_url), settings.checksum);
    if (!text) {
        if (text.error().status == 404)
            return not_used("no delta from " + from_version + " is published");
        return not_used("Read SHA256 failed: " + text.error().description);
    }
    // The text is quoted in the mismatch message later, so bytes that are not UTF-8 stop here.
    if (!is_valid_utf8(*text))
        return not_used("Read SHA256 failed: the checksum file is not valid UTF-8 text");
    // take_delta compares the whole string exactly, so a trailing newline left in place would make
    // a correct digest fail.
    return std::string(trim_unicode_space(*text));
}

// Verifies the signature against both version names and the delta's digest together, so a
// signature made for another pair of versions does not fit. It runs after that digest has matched
// the published one.
std::expected<void, std::string> check_signature(const std::string& delta_url,
                                                 const std::string& version,
                                                 const std::string& from_version,
                                                 const Package& delta,
                                                 const InstallSettings& settings) {
    HttpSettings http = settings.checksum;
    // Works on a copy because settings is const; a configured limit below SIGNATURE_MAX_BYTES
    // stays in force.
    http.max_body = std::min(http.max_body, SIGNATURE_MAX_BYTES);
    const auto text = fetch_beside(delta_url + ".sha256.sig", delta.over_https, http);
    if (!text) return not_used("Signature check failed: " + text.error().description);
    auto signature = read_package_signature(*text);
    if (!signature) return not_used("Signature check failed: " + signature.error());
    auto checked = verify_delta_signature(version, from_version, delta.sha256, *signature,
                                          settings.package_keys);
    if (!checked) return not_used("Signature check failed: " + checked.error());
    return {};
}

std::expected<void, std::string> build_from(Package& delta, const std::string& version,
                                            const std::string& from_version,
                                            const InstallSettings& settings,
                                            const StageVersion& stage) {
    // The callback holds references to locals and parameters, so stage has to run it before
    // returning and must not keep it.
    const FillStaging fill =
        [&](const std::filesystem::path& dest) -> std::expected<void, std::string> {
        // Each run of the callback reads the delta from its start, wherever earlier reading left
        // the position.
        if (auto rewound = delta.file.rewind(); !rewound) return not_used(rewound.error());
        auto applied =
            apply_delta([&delta] { return delta.file.read_piece(); }, version_dir(from_version),
                        dest, DeltaVersions{.from = from_version, .to = version}, settings.limits);
        if (!applied) return Failure(applied.error());
        return {};
    };
    auto staged = stage(version, fill);
    if (!staged) {
        // A rewind failure arrives with the prefix and passes unchanged; errors from apply_delta
        // or from stage itself arrive without it and get it below.
        if (staged.error().starts_with(DELTA_NOT_USED)) return Failure(staged.error());
        return not_used(staged.error());
    }
    return {};
}

std::expected<void, std::string> take_delta(const std::string& delta_url,
                                            const std::string& version,
                                            const std::string& from_version,
                                            const std::function<void(float)>& on_progress,
                                            const InstallSettings& settings, std::ostream& log,
                                            const StageVersion& stage) {
    auto expected = published_digest(delta_url, from_version, settings);
    if (!expected) return Failure(expected.error());
    const DownloadSettings download{.http = settings.package,
                                    .partial_max_age = settings.partial_max_age};
    auto delta = download_package(delta_url, delta_partial_name(version, from_version), on_progress,
                                  download, log);
    if (!delta) return not_used(delta.error());
    // The checks and the build sit in a lambda so that each early return still reaches the discard
    // below.
    const auto checked = [&]() -> std::expected<void, std::string> {
        log << "  Delta from " << from_version << ": " << delta->file.kept() << " bytes\n"
            << std::flush;
        if (*expected != delta->sha256)
            return not_used("SHA256 mismatch: expected " + *expected + ", got " + delta->sha256);
        // Without keys no signature is requested, and the digest comparison alone decides whether
        // the build starts.
        if (!settings.package_keys.empty()) {
            if (auto signed_ = check_signature(delta_url, version, from_version, *delta, settings);
                !signed_)
                return signed_;
        }
        return build_from(*delta, version, from_version, settings, stage);
    }();
    // Has to follow the build, which reads its pieces from this file.
    delta->file.discard();
    if (checked) log << "  Delta applied\n" << std::flush;
    return checked;
}

}  // namespace

// Version 2.1 built from 2.0 gives "2.1.from-2.0.delta". The download and the clean-up in
// install_delta both use this name and must agree on it.
std::string delta_partial_name(const std::string& version, const std::string& from_version) {
    return version + ".from-" + from_version + ".delta";
}

std::expected<void, std::string> install_delta(const std::string& url, const std::string& version,
                                               const std::string& from_version,
                                               const std::function<void(float)>& on_progress,
                                               const InstallSettings& settings, std::ostream& log,
                                               const StageVersion& stage) {
    // The digest and signature addresses are this one with ".sha256" and ".sha256.sig" appended.
    const std::string delta_url = url + ".from-" + from_version + ".delta";
    // When the download itself fails, take_delta returns before its discard, so the removal below
    // covers what a broken download left. The removal's own result is dropped, and the caller gets
    // the first cause.
    auto taken = take_delta(delta_url, version, from_version, on_progress, settings, log, stage);
    // Whatever broke, no part of this delta is trusted by a later attempt.
    if (!taken) (void)remove_entry(partial_path(delta_partial_name(version, from_version)));
    return taken;
}

}  // namespace orvo
