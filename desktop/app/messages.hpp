#pragma once

// The value types that flow through the application: Lang, Phase, Message, TaskEvent and the
// one command update() can return. Each tagged choice is a struct around a std::variant whose
// alternatives are nested, so code reads `Phase::Ready{}` and `Message::Tick{}`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "desktop/app/event_queue.hpp"
#include "desktop/texts/lang.hpp"

namespace skyloom {

template <class Self, class... Alternatives>
struct Tagged {
    using Variant = std::variant<Alternatives...>;
    Variant value;

    Tagged() = default;
    template <class T>
    requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, Self>)
        Tagged(T&& alternative)
        : value(std::forward<T>(alternative)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const Tagged&) const = default;
};

struct PhaseAlternatives {
    bool operator==(const PhaseAlternatives&) const = default;
    struct Setup {
        bool operator==(const Setup&) const = default;
    };
    struct Checking {
        bool operator==(const Checking&) const = default;
    };
    struct Downloading {
        bool operator==(const Downloading&) const = default;
    };
    struct ReadyToPair {
        bool operator==(const ReadyToPair&) const = default;
    };
    struct Pairing {
        std::optional<std::string> url;
        // "Open pairing page" could start no browser: the screen says so.
        bool browser_failed = false;
        bool operator==(const Pairing&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };
    struct Error {
        std::string message;
        // A failed update check, after which an installed agent may still be started offline.
        bool from_update_check = false;
        bool operator==(const Error&) const = default;
    };
};

struct Phase
    : PhaseAlternatives,
      Tagged<Phase, PhaseAlternatives::Setup, PhaseAlternatives::Checking,
             PhaseAlternatives::Downloading, PhaseAlternatives::ReadyToPair,
             PhaseAlternatives::Pairing, PhaseAlternatives::Ready, PhaseAlternatives::Error> {
    using Tagged::Tagged;
    bool operator==(const Phase&) const = default;
};

struct MessageAlternatives {
    bool operator==(const MessageAlternatives&) const = default;
    struct Tick {
        bool operator==(const Tick&) const = default;
    };
    struct ServerUrlChanged {
        std::string text;
        bool operator==(const ServerUrlChanged&) const = default;
    };
    struct LangSelected {
        Lang lang;
        bool operator==(const LangSelected&) const = default;
    };
    struct EditServer {
        bool operator==(const EditServer&) const = default;
    };
    struct ConfirmServer {
        bool operator==(const ConfirmServer&) const = default;
    };
    struct CheckUpdates {
        bool operator==(const CheckUpdates&) const = default;
    };
    struct Download {
        bool operator==(const Download&) const = default;
    };
    struct Pair {
        bool operator==(const Pair&) const = default;
    };
    struct OpenPairingPage {
        std::string url;
        bool operator==(const OpenPairingPage&) const = default;
    };
    struct CopyPairingUrl {
        std::string url;
        bool operator==(const CopyPairingUrl&) const = default;
    };
    struct CopyError {
        std::string text;
        bool operator==(const CopyError&) const = default;
    };
    struct Start {
        bool operator==(const Start&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct Restart {
        bool operator==(const Restart&) const = default;
    };
    struct ContinueOffline {
        bool operator==(const ContinueOffline&) const = default;
    };
};

struct Message
    : MessageAlternatives,
      Tagged<Message, MessageAlternatives::Tick, MessageAlternatives::ServerUrlChanged,
             MessageAlternatives::LangSelected, MessageAlternatives::EditServer,
             MessageAlternatives::ConfirmServer, MessageAlternatives::CheckUpdates,
             MessageAlternatives::Download, MessageAlternatives::Pair,
             MessageAlternatives::OpenPairingPage, MessageAlternatives::CopyPairingUrl,
             MessageAlternatives::CopyError, MessageAlternatives::Start, MessageAlternatives::Stop,
             MessageAlternatives::Restart, MessageAlternatives::ContinueOffline> {
    using Tagged::Tagged;
    bool operator==(const Message&) const = default;
};

struct TaskEventAlternatives {
    bool operator==(const TaskEventAlternatives&) const = default;
    struct UpdateInfo {
        std::string action;
        std::optional<std::string> version;
        std::optional<std::string> url;
        bool operator==(const UpdateInfo&) const = default;
    };
    struct DownloadProgress {
        float fraction = 0.0f;
        bool operator==(const DownloadProgress&) const = default;
    };
    struct Installed {
        std::string version;
        bool operator==(const Installed&) const = default;
    };
    struct PairUrl {
        std::string url;
        bool operator==(const PairUrl&) const = default;
    };
    struct Paired {
        bool operator==(const Paired&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Status {
        std::optional<bool> connected;
        // The agent process the query was started for (App::agent_run).
        std::uint64_t agent_run = 0;
        bool operator==(const Status&) const = default;
    };
    // The update check's own failure: shown like Failed, and the error screen may offer to go on.
    struct CheckFailed {
        std::string message;
        bool operator==(const CheckFailed&) const = default;
    };
    // The one report of a check the user did not ask for; no answer when the check failed.
    struct BackgroundCheck {
        std::optional<UpdateInfo> answer;
        bool operator==(const BackgroundCheck&) const = default;
    };
    // The last report of a pairing reader: its stream has ended, or is read no further. The
    // reader of standard error brings the last line there that is not blank, which names what
    // went wrong when the run ends without "paired" or "error".
    struct PairingOutputEnded {
        std::string last_error_line;
        bool operator==(const PairingOutputEnded&) const = default;
    };
    // No browser could be started for the pairing page.
    struct BrowserFailed {
        bool operator==(const BrowserFailed&) const = default;
    };
};

// Which update check a report answers, and the installed version it asked about.
struct CheckStamp {
    std::uint64_t number = 0;
    std::optional<std::string> installed_version;
    bool operator==(const CheckStamp&) const = default;
};

struct TaskEvent
    : TaskEventAlternatives,
      Tagged<TaskEvent, TaskEventAlternatives::UpdateInfo, TaskEventAlternatives::DownloadProgress,
             TaskEventAlternatives::Installed, TaskEventAlternatives::PairUrl,
             TaskEventAlternatives::Paired, TaskEventAlternatives::Failed,
             TaskEventAlternatives::Status, TaskEventAlternatives::CheckFailed,
             TaskEventAlternatives::BackgroundCheck, TaskEventAlternatives::PairingOutputEnded,
             TaskEventAlternatives::BrowserFailed> {
    using Tagged::Tagged;
    // The pairing run that sent the report, for the reports of the pairing readers.
    std::optional<std::uint64_t> pairing_run;
    // The update check that sent the report, for the reports of the update checks.
    std::optional<CheckStamp> update_check;
    // The installation's final report (Installed or Failed).
    bool ends_install = false;
    bool operator==(const TaskEvent&) const = default;
};

// How a background task hands its reports to the application.
using TaskEventSender = EventSender<TaskEvent>;

// The one command update() hands back to the toolkit: a write to the system clipboard.
struct ClipboardWrite {
    std::string text;
    bool operator==(const ClipboardWrite&) const = default;
};

}  // namespace skyloom
