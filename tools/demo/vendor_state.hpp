#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

enum class PairState { Pending, Approved, Denied, Expired };

// "pending", "approved", "denied" or "expired", as the pairing API answers.
std::string_view pair_state_name(PairState state);

struct PairingView {
    std::string code;
    PairState state = PairState::Pending;
    std::optional<std::string> token;  // only once approved
};

struct DeviceView {
    std::chrono::seconds since_heartbeat{0};
    bool ever_seen = false;
};

struct StateSnapshot {
    std::string offered_version;
    std::optional<std::string> next_version;
    std::vector<PairingView> pairings;  // without tokens
    std::vector<DeviceView> devices;
};

// Everything the demo vendor remembers; in memory only, shared by the server's worker threads.
class VendorState {
  public:
    using Clock = std::chrono::steady_clock;

    VendorState(std::vector<std::string> releases, std::chrono::seconds pair_ttl);

    std::string offered_version() const;
    // Offers the next release, if there is one; answers the version now offered.
    std::string release_next();

    // A new pending code, or a failure of the random source.
    std::expected<std::string, std::string> start_pairing();
    std::optional<PairingView> pairing(std::string_view code) const;
    // Approves or denies a pending code; a decided or expired code keeps its state.
    std::optional<PairingView> decide(std::string_view code, bool approve);

    // Whether `token` was issued here; a known token's heartbeat time is recorded.
    bool accept_heartbeat(std::string_view token);

    StateSnapshot snapshot() const;

  private:
    struct Pairing {
        PairState state = PairState::Pending;
        Clock::time_point created;
        std::optional<std::string> token;
    };

    PairState current_state(const Pairing& pairing, Clock::time_point now) const;
    void forget_old_pairings(Clock::time_point now);

    mutable std::mutex mutex_;
    std::vector<std::string> releases_;
    std::size_t offered_ = 0;
    std::chrono::seconds pair_ttl_;
    std::map<std::string, Pairing, std::less<>> pairings_;
    std::map<std::string, std::optional<Clock::time_point>, std::less<>> devices_;
};

// `length` characters from an alphabet without look-alike letters and digits.
std::expected<std::string, std::string> random_code(std::size_t length);
// `bytes` random bytes as lower-case hexadecimal.
std::expected<std::string, std::string> random_hex(std::size_t bytes);

}  // namespace demo
