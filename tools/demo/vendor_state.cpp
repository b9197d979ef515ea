/*
 * Keeps the demo vendor's releases, pairings and issued tokens behind one mutex. start_pairing
 * creates an entry, decide settles it and pairing reads it; an approval also enters the token in
 * devices_, where accept_heartbeat looks it up. Expiry is never stored: current_state derives it
 * from the creation time at each read, so a stored Pending must not be taken at face value.
 */
#include "tools/demo/vendor_state.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace demo {
namespace {

// Each symbol carries 5 random bits, so a code holds 40.
constexpr std::size_t CODE_LENGTH = 8;
constexpr std::size_t TOKEN_BYTES = 32;

std::expected<std::vector<unsigned char>, std::string> random_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    // Any result but 1 means the buffer was not filled with usable random bytes, so the OpenSSL
    // error text is returned in its place.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        char text[256] = "random source failed";
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return std::unexpected(std::string(text));
    }
    return bytes;
}

}  // namespace

std::expected<std::string, std::string> random_code(std::size_t length) {
    // 32 symbols, so masking a random byte picks each one equally often.
    static constexpr char ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    auto bytes = random_bytes(length);
    if (!bytes) return std::unexpected(bytes.error());
    std::string code;
    // The mask keeps the low 5 bits: byte 200 gives 200 & 31 = 8, which is 'J'. An alphabet of
    // another size would need another way to choose.
    for (unsigned char b : *bytes) code += ALPHABET[b & 31];
    return code;
}

std::expected<std::string, std::string> random_hex(std::size_t count) {
    static constexpr char HEX[] = "0123456789abcdef";
    auto bytes = random_bytes(count);
    if (!bytes) return std::unexpected(bytes.error());
    std::string text;
    for (unsigned char b : *bytes) {
        // The high half goes first, so byte 0x3f becomes "3f" and 32 bytes become 64 characters.
        text += HEX[b >> 4];
        text += HEX[b & 0x0f];
    }
    return text;
}

std::string_view pair_state_name(PairState state) {
    switch (state) {
        case PairState::Pending:
            return "pending";
        case PairState::Approved:
            return "approved";
        case PairState::Denied:
            return "denied";
        case PairState::Expired:
            return "expired";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets the
    // compiler warn when a new state is not handled.
    return "expired";
}

VendorState::VendorState(std::vector<std::string> releases, std::chrono::seconds pair_ttl)
    : releases_(std::move(releases)), pair_ttl_(pair_ttl) {
    // offered_ starts at 0 and is used as an index without a check, so the list must hold at least
    // one release.
    if (releases_.empty()) releases_.push_back("1.0.0");
}

std::string VendorState::offered_version() const {
    std::lock_guard lock(mutex_);
    return releases_[offered_];
}

std::string VendorState::release_next() {
    std::lock_guard lock(mutex_);
    // Stops at the last release, which keeps offered_ a valid index however often this is called.
    if (offered_ + 1 < releases_.size()) ++offered_;
    return releases_[offered_];
}

// The caller holds mutex_. Only a pending pairing can expire, and it does so at the exact limit:
// with a 60 s life it is expired at 60 s. Approved and denied pairings keep their state.
PairState VendorState::current_state(const Pairing& pairing, Clock::time_point now) const {
    if (pairing.state == PairState::Pending && now - pairing.created >= pair_ttl_)
        return PairState::Expired;
    return pairing.state;
}

// The caller holds mutex_. With a life of 5 minutes, entries of any state go at 20 minutes.
// devices_ is not touched, so a token outlives its pairing.
void VendorState::forget_old_pairings(Clock::time_point now) {
    // Long after a code's life nobody polls it any more; this keeps the table small.
    std::erase_if(pairings_, [&](const auto& item) {
        return now - item.second.created >= 2 * pair_ttl_ + std::chrono::minutes(10);
    });
}

std::expected<std::string, std::string> VendorState::start_pairing() {
    auto code = random_code(CODE_LENGTH);
    if (!code) return code;
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    forget_old_pairings(now);
    // Assigning through operator[] would replace another device's pairing, so a repeated code is
    // refused.
    if (pairings_.contains(*code)) return std::unexpected("pairing code collision, try again");
    pairings_[*code] = Pairing{.state = PairState::Pending, .created = now};
    return code;
}

std::optional<PairingView> VendorState::pairing(std::string_view code) const {
    std::lock_guard lock(mutex_);
    auto it = pairings_.find(code);
    if (it == pairings_.end()) return std::nullopt;
    PairState state = current_state(it->second, Clock::now());
    return PairingView{.code = it->first,
                       .state = state,
                       .token = state == PairState::Approved ? it->second.token : std::nullopt};
}

std::optional<PairingView> VendorState::decide(std::string_view code, bool approve) {
    std::optional<std::string> token;
    if (approve) {
        // Drawn before the lock is taken, and simply dropped if the code turns out to be unknown
        // or no longer pending.
        auto issued = random_hex(TOKEN_BYTES);
        if (!issued) return std::nullopt;
        token = *issued;
    }
    {
        std::lock_guard lock(mutex_);
        auto it = pairings_.find(code);
        if (it == pairings_.end()) return std::nullopt;
        if (current_state(it->second, Clock::now()) == PairState::Pending) {
            it->second.state = approve ? PairState::Approved : PairState::Denied;
            it->second.token = token;
            // An empty time marks a token that was issued but has sent no heartbeat; snapshot
            // reports it as never seen.
            if (token) devices_[*token] = std::nullopt;
        }
    }
    // pairing() takes mutex_ itself and std::mutex is not recursive, so the block above has to
    // release it first.
    return pairing(code);
}

bool VendorState::accept_heartbeat(std::string_view token) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(token);
    if (it == devices_.end()) return false;
    it->second = Clock::now();
    return true;
}

StateSnapshot VendorState::snapshot() const {
    std::lock_guard lock(mutex_);
    // One reading of the clock serves all rows, so their states and ages belong to the same
    // moment.
    auto now = Clock::now();
    StateSnapshot snap{.offered_version = releases_[offered_]};
    if (offered_ + 1 < releases_.size()) snap.next_version = releases_[offered_ + 1];
    for (const auto& [code, pairing] : pairings_)
        snap.pairings.push_back({.code = code, .state = current_state(pairing, now)});
    for (const auto& [token, seen] : devices_) {
        DeviceView device{.ever_seen = seen.has_value()};
        if (seen)
            device.since_heartbeat = std::chrono::duration_cast<std::chrono::seconds>(now - *seen);
        snap.devices.push_back(device);
    }
    return snap;
}

}  // namespace demo
