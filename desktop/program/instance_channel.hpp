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

struct InstanceChannel {
    // Connects to the program listening on `name` and waits until it closes the connection,
    // its sign that the request was carried out: true when that happened within `patience`. A
    // program still on its way to listening is asked again until then.
    bool (*knock)(const QString& name, std::chrono::milliseconds patience);
    // Listens on `name`, first removing a socket file a dead program left under it; with
    // `user_only` only this user may connect. Each caller runs `on_call`, then is answered by
    // closing; nothing is answered once `context` is gone. Null when it cannot listen.
    std::unique_ptr<QObject> (*listen)(const QString& name, bool user_only, QObject* context,
                                       std::function<void()> on_call);
};

inline constexpr const char* INSTANCE_MODULE_FILE = "libskyloom-instance.so";

// The module, loaded by the first call; every later call gives the same result.
std::expected<const InstanceChannel*, std::string> instance_channel();

}  // namespace skyloom

// The module's one exported symbol.
extern "C" const skyloom::InstanceChannel* skyloom_instance_channel();
