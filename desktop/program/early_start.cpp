#include "desktop/program/early_start.hpp"

#ifdef __linux__
#include <fontconfig/fontconfig.h>

#include <QDBusConnection>
#endif

namespace skyloom {

#ifdef __linux__

std::future<void> load_font_configuration_early() {
    // FcInit publishes the configuration atomically: a caller that comes before it is done
    // loads its own, as it would have without us.
    return std::async(std::launch::async, [] { FcInit(); });
}

std::future<void> open_session_bus_early() {
    return std::async(std::launch::async, [] { QDBusConnection::sessionBus(); });
}

#else

// Elsewhere Qt uses neither fontconfig nor a session bus.
namespace {
std::future<void> nothing_to_do() {
    std::promise<void> done;
    done.set_value();
    return done.get_future();
}
}  // namespace

std::future<void> load_font_configuration_early() {
    return nothing_to_do();
}
std::future<void> open_session_bus_early() {
    return nothing_to_do();
}

#endif

}  // namespace skyloom
