/*
 * Builds the server's HTML pages as strings from views of its state. Row and button helpers
 * produce fragments, the page functions join them, and page() wraps the result in the common
 * frame. page() escapes its title but inserts the body as it stands, so whatever builds a body
 * must escape its dynamic text first.
 */
#include "tools/demo/html.hpp"

#include <string>

namespace demo {
namespace {

std::string page(std::string_view title, std::string_view body) {
    const std::string heading = html_escape(title);
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + heading +
           "</title><style>body{font-family:sans-serif;margin:2em;max-width:40em}"
           "button{font-size:1em;padding:.4em 1.2em;margin-right:.5em}</style></head>\n"
           "<body><h1>" +
           heading + "</h1>\n" + std::string(body) + "</body></html>\n";
}

// Both arguments must arrive unescaped, since escaping twice would show "&amp;amp;" for "&". A
// form is used because following a plain link sends GET, not POST; the inline style lets
// neighbouring buttons share a line.
std::string post_button(std::string_view action, std::string_view label) {
    return "<form method=\"post\" action=\"" + html_escape(action) +
           "\" style=\"display:inline\"><button type=\"submit\">" + html_escape(label) +
           "</button></form>";
}

std::string pairing_rows(const StateSnapshot& state) {
    if (state.pairings.empty()) return "<p>No pairing codes yet.</p>\n";
    std::string rows = "<table><tr><th>Code</th><th>State</th></tr>\n";
    for (const auto& pairing : state.pairings) {
        // One escaped copy serves both the quoted attribute and the link text, because html_escape
        // also replaces quotes.
        const std::string code = html_escape(pairing.code);
        rows += "<tr><td><a href=\"/pair/" + code + "\">" + code + "</a></td><td>" +
                html_escape(pair_state_name(pairing.state)) + "</td></tr>\n";
    }
    return rows + "</table>\n";
}

std::string device_rows(const StateSnapshot& state) {
    if (state.devices.empty()) return "<p>No paired devices yet.</p>\n";
    std::string rows = "<ul>\n";
    for (std::size_t i = 0; i < state.devices.size(); ++i) {
        const auto& device = state.devices[i];
        // The number is the device's position in this snapshot counted from 1, not a stored
        // identifier.
        rows += "<li>Device " + std::to_string(i + 1) + ": ";
        // The heartbeat age is used only once a device has been seen; before that the row says so
        // in words.
        rows += device.ever_seen
                    ? "last heartbeat " + std::to_string(device.since_heartbeat.count()) + " s ago"
                    : std::string("no heartbeat yet");
        rows += "</li>\n";
    }
    return rows + "</ul>\n";
}

}  // namespace

// Works in a single pass, so the "&" of an inserted entity is never escaped again: `a<b&c` becomes
// `a&lt;b&amp;c`. Other bytes are copied unchanged, which keeps multi-byte UTF-8 characters whole.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string admin_page(const StateSnapshot& state) {
    std::string body = "<p>Offered agent version: <strong>" + html_escape(state.offered_version) +
                       "</strong></p>\n";
    // The release button appears only while there is a next version to offer. Its label is passed
    // raw because post_button escapes it.
    if (state.next_version) {
        body += "<p>" + post_button("/admin/release", "Release " + *state.next_version) + "</p>\n";
    }
    body += "<h2>Pairing codes</h2>\n" + pairing_rows(state);
    body += "<h2>Devices</h2>\n" + device_rows(state);
    return page("Demo vendor server", body);
}

std::string pair_page(const PairingView& pairing) {
    std::string code = html_escape(pairing.code);
    std::string body = "<p>Pairing code <strong>" + code + "</strong></p>\n";
    // Only a pending pairing gets buttons. There is no default case, so a compiler that warns
    // about unhandled enum values can point here when a state is added.
    switch (pairing.state) {
        case PairState::Pending:
            // The addresses use the raw pairing.code rather than `code`, since post_button does
            // the escaping itself.
            body += "<p>A device asks to join your account.</p>\n<p>" +
                    post_button("/pair/" + pairing.code + "/approve", "Approve") +
                    post_button("/pair/" + pairing.code + "/deny", "Deny") + "</p>\n";
            break;
        case PairState::Approved:
            body += "<p>This device is approved.</p>\n";
            break;
        case PairState::Denied:
            body += "<p>This device was denied.</p>\n";
            break;
        case PairState::Expired:
            body += "<p>This pairing code has expired.</p>\n";
            break;
    }
    return page("Pair a device", body);
}

std::string unknown_code_page(std::string_view code) {
    // The requested code is echoed into the body, which page() does not escape, so it has to be
    // escaped here.
    return page("Pair a device", "<p>Unknown pairing code " + html_escape(code) + ".</p>\n");
}

}  // namespace demo
