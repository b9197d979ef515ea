#pragma once

// The local-socket half of SingleInstance. Qt Network and what it pulls in (libproxy, Kerberos)
// would add a good part to start-up, so it is a module: the first program loads it once its
// window has painted, a later start at once.

#include <QString>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

class QObject;

namespace skyloom {

// How a program holding the folder answered a later start.
enum class Knock {
    // It sent its confirmation: it shows its window.
    Shown,
    // It closed the connection without one, or nobody listens on the socket: it is on its way
    // out (or not yet listening) and shows nothing now.
    Declined,
    // Nothing within the time given.
    Unanswered,
};

struct InstanceChannel {
    // Connects to the program listening on `name` and waits for its one-byte confirmation that
    // it shows itself. A program still on its way to listening is asked again until `patience`
    // is over. On POSIX only a socket of this user's is connected to, never through a link.
    Knock (*knock)(const QString& name, std::chrono::milliseconds patience);
    // Listens on `name`, owner-only, first removing a socket or link a dead program left under
    // it (never following the link). Each caller runs `on_call`, then gets the confirmation
    // and is closed; nothing is confirmed once `context` is gone. Why it cannot listen, when it
    // cannot.
    std::expected<std::unique_ptr<QObject>, std::string> (*listen)(const QString& name,
                                                                   QObject* context,
                                                                   std::function<void()> on_call);
};

// The byte that confirms a hand-over.
inline constexpr char KNOCK_CONFIRMATION = '!';

inline constexpr const char* INSTANCE_MODULE_FILE = "libskyloom-instance.so";

// The module, loaded by the first call; every later call gives the same result.
std::expected<const InstanceChannel*, std::string> instance_channel();

}  // namespace skyloom

// The module's one exported symbol.
extern "C" const skyloom::InstanceChannel* skyloom_instance_channel();
