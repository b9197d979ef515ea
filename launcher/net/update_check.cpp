/*
 * Asks the update server what to do next and turns its JSON answer into an UpdateData, or into a
 * text that says why there is none. check_update builds the address, gathers the body and hands it
 * to read_check_update_response, which goes over the text twice: once into a bounded tree, once as
 * parser events that reveal repeated keys. Both records may arrive as an object or as an array in
 * fixed order, and the two forms meet in the same field readers. Failures travel up as strings,
 * and check_update puts the prefixes for the user in front.
 */
#include "launcher/net/update_check.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <vector>

#include "launcher/data/config.hpp"
#include "launcher/data/paths.hpp"
#include "launcher/support/bounded_json.hpp"
#include "launcher/support/url_scheme.hpp"

namespace orvo {

namespace {

using nlohmann::json;
using Failure = std::unexpected<std::string>;

// nlohmann keeps the last of two equal keys without a word, so a separate pass over the same
// text finds members named twice. Only the two records count: values that are skipped or kept
// whole (unknown members, `error`) may hold what they like.
class DuplicateFinder {
  public:
    // The first repeated name. It is set together with returning false from key, which makes
    // nlohmann stop the pass there.
    std::optional<std::string> duplicate;

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool string(json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // nlohmann calls this before the member's value, so the name kept here is what
    // place_of_next_value looks at next. Within data, a second "url" fails the insert and ends the
    // pass.
    bool key(json::string_t& name) {
        Frame& frame = frames_.back();
        if (frame.record != Record::None && !frame.keys.insert(name).second) {
            duplicate = name;
            return false;
        }
        frame.key = name;
        return true;
    }
    // Stays silent because the same text has already been through parse_bounded_json, whose
    // failure is the one reported.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // Response is the outermost value and Data the value under its data member or in its first
    // array slot. Anything deeper is None, and its keys are not compared.
    enum class Record { None, Response, Data };
    struct Frame {
        bool object = false;
        Record record = Record::None;
        std::set<std::string> keys;
        std::string key;
        // Values begun in this frame so far; it is read for arrays alone, where a value has no key
        // to go by.
        std::size_t index = 0;
    };
    std::vector<Frame> frames_;

    // Which record the value starting now is, judged by its place in its parent.
    Record place_of_next_value() {
        if (frames_.empty()) return Record::Response;
        Frame& parent = frames_.back();
        // Taken before the step up: in the array form the first value sees 0 and becomes Data, the
        // second sees 1 and stays None.
        const std::size_t index = parent.index++;
        if (parent.record != Record::Response) return Record::None;
        const bool is_data = parent.object ? parent.key == "data" : index == 0;
        return is_data ? Record::Data : Record::None;
    }
    // A scalar opens no frame but still has to be counted as an element. In [null, {"a":1}] the
    // null takes index 0, so the object gets 1 and is not mistaken for data.
    bool value() {
        if (!frames_.empty()) place_of_next_value();
        return true;
    }
    bool open(bool object) {
        // Has to come before the push, while the back of frames_ is still the parent.
        const Record record = place_of_next_value();
        frames_.push_back(Frame{.object = object, .record = record});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }
};

std::string type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean";
        // nlohmann's parser keeps non-negative whole numbers as unsigned and negative ones as
        // signed; the message makes no difference between them.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_float:
            return "floating point";
        case json::value_t::string:
            return "string";
        case json::value_t::array:
            return "array";
        case json::value_t::object:
            return "object";
        default:
            return "unsupported value";
    }
}

std::string wrong_type(const json& value, std::string_view expected) {
    return "invalid type: " + type_name(value) + ", expected " + std::string(expected);
}

std::string wrong_length(std::size_t length, std::size_t expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::to_string(expected) +
           " elements";
}

// A JSON null becomes an absent value, any other non-string is a failure, and an empty string
// stays a present, empty one.
std::expected<std::optional<std::string>, std::string> optional_string(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return Failure(wrong_type(value, "a string"));
    return value.get<std::string>();
}

// The pointers are null for a missing member. Of the three fields action alone is required: a JSON
// null there is a wrong type, not a missing field.
std::expected<UpdateData, std::string> read_update_data_fields(const json* action,
                                                               const json* version,
                                                               const json* url) {
    if (action == nullptr) return Failure("missing field `action`");
    if (!action->is_string()) return Failure(wrong_type(*action, "a string"));
    UpdateData data{.action = action->get<std::string>()};
    // Sends a missing member through optional_string the same way as an explicit null.
    const json null_value;
    auto read_version = optional_string(version != nullptr ? *version : null_value);
    if (!read_version) return Failure(read_version.error());
    auto read_url = optional_string(url != nullptr ? *url : null_value);
    if (!read_url) return Failure(read_url.error());
    data.version = std::move(*read_version);
    data.url = std::move(*read_url);
    return data;
}

// The result points into object and is valid no longer than it. A null pointer means there is no
// such member, while a member holding JSON null gives a pointer to that null.
const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() ? &*found : nullptr;
}

std::expected<UpdateData, std::string> read_update_data(const json& value) {
    if (value.is_array()) {
        // The array form has no optional tail: an absent version or url must be written as null.
        // An array of one element fails with "invalid length 1, expected 3 elements".
        if (value.size() != 3) return Failure(wrong_length(value.size(), 3));
        return read_update_data_fields(&value[0], &value[1], &value[2]);
    }
    if (!value.is_object()) return Failure(wrong_type(value, "struct UpdateData"));
    return read_update_data_fields(member(value, "action"), member(value, "version"),
                                   member(value, "url"));
}

std::expected<CheckUpdateResponse, std::string> read_response_fields(const json* data,
                                                                     const json* error) {
    CheckUpdateResponse response;
    // data is read before error is looked at, so a malformed data fails the whole answer even when
    // the server also sent an error.
    if (data != nullptr && !data->is_null()) {
        auto read = read_update_data(*data);
        if (!read) return Failure(read.error());
        response.data = std::move(*read);
    }
    if (error != nullptr && !error->is_null()) response.error = *error;
    return response;
}

std::expected<CheckUpdateResponse, std::string> read_response(const json& value) {
    if (value.is_array()) {
        if (value.size() != 2) return Failure(wrong_length(value.size(), 2));
        return read_response_fields(&value[0], &value[1]);
    }
    if (!value.is_object()) return Failure(wrong_type(value, "struct CheckUpdateResponse"));
    return read_response_fields(member(value, "data"), member(value, "error"));
}

// An answer that came over https could otherwise send the package and its digest in the clear.
std::string refused_package_url(std::string_view url) {
    return "the package address " + std::string(url) +
           " is plain http, but the answer came over https";
}

std::string compact(const json& value) {
    // Bytes that are not valid UTF-8 come out as the replacement character; the default handler
    // would throw and lose the server's error.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// base_url is joined as it stands and the path brings its own slash. Without a known version the
// parameter is left out rather than sent empty.
std::string check_update_url(std::string_view base_url, const std::optional<std::string>& version) {
    std::string url(base_url);
    url += "/api/orvo/check-update?platform=";
    url += PLATFORM;
    url += "&arch=";
    url += ARCH;
    url += "&component=cli";
    if (version) url += "&version=" + *version;
    return url;
}

std::expected<CheckUpdateResponse, std::string> read_check_update_response(std::string_view body) {
    try {
        // Runs before the duplicate search, so bad syntax or an exceeded bound is reported from
        // here and the second pass sees only text that passed.
        auto parsed = parse_bounded_json(body);
        if (!parsed) return Failure(parsed.error());
        const json& value = *parsed;
        DuplicateFinder finder;
        // The returned bool is not needed: finder.duplicate tells whether the pass stopped at a
        // repeated name.
        json::sax_parse(body, &finder);
        if (finder.duplicate) return Failure("duplicate field `" + *finder.duplicate + "`");
        return read_response(value);
    } catch (const std::exception& e) {
        return Failure(e.what());
    }
}

std::expected<UpdateData, std::string> check_update(
    const std::optional<std::string>& current_version, const HttpSettings& settings) {
    try {
        const std::string url = check_update_url(load_server_url(), current_version);
        std::string body;
        // Noted when headers arrive and used after the body is read, to judge the package address
        // against the way the answer came.
        bool over_https = false;
        const HttpHandlers handlers{
            .on_headers = [&](const HttpHeaders& headers) { over_https = headers.over_https(); },
            .on_body =
                [&](std::span<const std::byte> piece) {
                    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                    return true;
                },
        };
        if (auto got = http_get(url, handlers, settings); !got) {
            // A failure at the Request stage is worded as a failed check, later ones as an invalid
            // response; a time-out leaves out the JSON part, since the text was not at fault.
            const HttpFailure& failure = got.error();
            if (failure.stage == HttpFailure::Stage::Request)
                return Failure("Failed to check for updates: " + failure.description);
            if (failure.timed_out) return Failure("Invalid response: " + failure.description);
            return Failure("Invalid response: Failed to read JSON: " + failure.description);
        }
        auto response = read_check_update_response(body);
        if (!response) return Failure("Invalid response: Failed to read JSON: " + response.error());
        // An error outranks data: an answer that carries both is reported as a failure.
        if (response->error) return Failure("Server error: " + compact(*response->error));
        if (!response->data) return Failure("No data in response");
        if (response->data->url && falls_back_to_http(over_https, *response->data->url))
            return Failure("Invalid response: " + refused_package_url(*response->data->url));
        return std::move(*response->data);
    } catch (const std::exception& e) {
        return Failure("Failed to check for updates: " + std::string(e.what()));
    }
}

}  // namespace orvo
