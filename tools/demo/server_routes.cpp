#include "tools/demo/server_routes.hpp"

#include <fstream>
#include <sstream>

#include "launcher/data/paths.hpp"
#include "tools/demo/html.hpp"

namespace demo {
namespace {

using nlohmann::json;

constexpr const char* JSON_TYPE = "application/json";
constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
// The parentheses capture the code as matches[1]; the approve or deny group appended in one route
// is therefore matches[2].
constexpr const char* CODE_PATTERN = "([A-Za-z0-9]+)";

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // Query values are echoed in error texts; bad UTF-8 in them must not break the answer.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), JSON_TYPE);
}

void redirect(httplib::Response& res, const std::string& to) {
    // 303 makes the browser fetch the new address with GET, so reloading the page after a POST
    // does not send the POST again.
    res.status = 303;
    res.set_header("Location", to);
}

std::optional<std::string> param(const httplib::Request& req, const char* key) {
    // get_param_value gives an empty string for a missing key, so has_param is asked first to keep
    // "absent" apart from "present but empty".
    if (!req.has_param(key)) return std::nullopt;
    return req.get_param_value(key);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    // Binary mode keeps the archive's bytes unchanged on every platform; a translated line end
    // would no longer match the checksum.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    // An empty file makes this insertion set the stream's failbit, but str() still gives an empty
    // string, so only a file that cannot be opened ends as nullopt.
    out << in.rdbuf();
    return out.str();
}

// httplib answers a Range request itself, after the handler, but knows nothing of If-Range: a
// validator that is not this package's asks for the whole package, so the range is dropped.
// The packages and deltas handed out, one name a line, beside them: the walk-through's test
// reads which way an update came.
void note_served(const DemoPackage& package, const std::string& name) {
    std::ofstream(package.archive.parent_path() / "served.log", std::ios::app) << name << '\n';
}

// A delta or its small files, when `name` is one of them.
bool serve_beside(const DemoPackage& package, const std::string& name, httplib::Response& res) {
    for (const auto& file : package.beside) {
        if (file.filename().string() != name) continue;
        auto bytes = read_file(file);
        if (!bytes) return false;
        const bool delta = name.ends_with(".delta");
        if (delta) note_served(package, name);
        res.set_content(*bytes, delta ? "application/octet-stream" : "text/plain");
        return true;
    }
    return false;
}

// httplib answers a Range request itself, after the handler, but knows nothing of If-Range: a
// validator that is not this package's asks for the whole package, so the range is dropped.
void offer_ranges(const httplib::Request& req, httplib::Response& res, const DemoPackage& package) {
    // The quotes are part of an HTTP entity tag, so the If-Range comparison below has to include
    // them.
    const std::string etag = "\"" + package.sha256 + "\"";
    res.set_header("ETag", etag);
    if (req.has_header("If-Range") && req.get_header_value("If-Range") != etag)
        const_cast<httplib::Request&>(req).ranges.clear();
}

void install_update_routes(httplib::Server& server, VendorState& state,
                           const std::vector<DemoPackage>& packages, const std::string& base) {
    server.Get("/api/orvo/check-update", [&state, base](const auto& req, auto& res) {
        CheckUpdateQuery query{.platform = param(req, "platform").value_or(""),
                               .arch = param(req, "arch").value_or(""),
                               .component = param(req, "component").value_or(""),
                               .version = param(req, "version")};
        send_json(res, 200, check_update_answer(query, state.offered_version(), base));
    });
    // Only the files built at start are served, so no request path can reach another file.
    server.Get("/packages/([^/]+)", [&packages](const auto& req, auto& res) {
        const std::string name = req.matches[1];
        for (const auto& package : packages) {
            const bool archive = name == package.file_name;
            const bool signature = package.signature && name == package.file_name + ".sha256.sig";
            if (serve_beside(package, name, res)) return;
            if (!archive && !signature && name != package.file_name + ".sha256") continue;
            auto bytes = read_file(archive     ? package.archive
                                   : signature ? *package.signature
                                               : package.checksum);
            if (!bytes) break;
            if (archive) {
                offer_ranges(req, res, package);
                note_served(package, name);
            }
            res.set_content(*bytes, archive ? "application/zstd" : "text/plain");
            return;
        }
        res.status = 404;
    });
    server.Post("/admin/release", [&state](const auto&, auto& res) {
        state.release_next();
        redirect(res, "/");
    });
    server.Get("/", [&state](const auto&, auto& res) {
        res.set_content(admin_page(state.snapshot()), HTML_TYPE);
    });
}

void install_pairing_api(httplib::Server& server, VendorState& state, const std::string& base) {
    server.Post("/api/pair/start", [&state, base](const auto&, auto& res) {
        auto code = state.start_pairing();
        if (!code) return send_json(res, 500, {{"error", code.error()}});
        send_json(res, 200, {{"code", *code}, {"url", base + "/pair/" + *code}});
    });
    server.Get(std::string("/api/pair/") + CODE_PATTERN, [&state](const auto& req, auto& res) {
        auto pairing = state.pairing(std::string(req.matches[1]));
        if (!pairing) return send_json(res, 404, {{"error", "unknown pairing code"}});
        json body = {{"state", pair_state_name(pairing->state)}};
        // Present only in the approved state, and repeated on each later poll for as long as the
        // pairing is remembered.
        if (pairing->token) body["token"] = *pairing->token;
        send_json(res, 200, body);
    });
    server.Post("/api/agent/heartbeat", [&state](const auto& req, auto& res) {
        // A missing header reads as an empty string, which fails the prefix test and gets the 401.
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        // The prefix test must come first: it guarantees that the header is long enough for
        // substr, which throws when the start lies past the end.
        bool known = header.starts_with(prefix) &&
                     state.accept_heartbeat(std::string_view(header).substr(prefix.size()));
        if (!known) {
            res.set_header("WWW-Authenticate", "Bearer");
            return send_json(res, 401, {{"error", "unknown token"}});
        }
        send_json(res, 200, {{"ok", true}});
    });
}

void install_pairing_pages(httplib::Server& server, VendorState& state) {
    server.Get(std::string("/pair/") + CODE_PATTERN, [&state](const auto& req, auto& res) {
        const std::string code = req.matches[1];
        auto pairing = state.pairing(code);
        res.status = pairing ? 200 : 404;
        res.set_content(pairing ? pair_page(*pairing) : unknown_code_page(code), HTML_TYPE);
    });
    server.Post(std::string("/pair/") + CODE_PATTERN + "/(approve|deny)",
                [&state](const auto& req, auto& res) {
                    const std::string code = req.matches[1];
                    // An already decided or expired code still gives a view here, so a second
                    // click lands on the page with the kept state instead of a 404.
                    if (!state.decide(code, req.matches[2] == "approve")) {
                        res.status = 404;
                        return res.set_content(unknown_code_page(code), HTML_TYPE);
                    }
                    redirect(res, "/pair/" + code);
                });
}

}  // namespace

json check_update_answer(const CheckUpdateQuery& query, const std::string& offered,
                         const std::string& base_url) {
    // Refusals keep the shape of a normal answer, with data null and error set, and the route
    // sends both with status 200; clients have to look at the error field.
    if (query.component != "cli")
        return {{"data", nullptr}, {"error", "unknown component: " + query.component}};
    if (query.platform != orvo::PLATFORM || query.arch != orvo::ARCH) {
        return {{"data", nullptr},
                {"error", "no package for " + query.platform + "/" + query.arch}};
    }
    // This tests equality, not order: a client on 1.1.0 is told "update" while 1.0.0 is offered.
    // An absent version equals no string, so a client without an installation also gets "update".
    std::string action = query.version == offered ? "none" : "update";
    // version and url are filled in even when the action is "none".
    return {{"data",
             {{"action", action},
              {"version", offered},
              {"url", base_url + "/packages/" + package_file_name(offered)}}},
            {"error", nullptr}};
}

void install_routes(httplib::Server& server, VendorState& state,
                    const std::vector<DemoPackage>& packages, const std::string& base_url) {
    install_update_routes(server, state, packages, base_url);
    install_pairing_api(server, state, base_url);
    install_pairing_pages(server, state);
}

}  // namespace demo
