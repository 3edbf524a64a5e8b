// The JSON-RPC 2.0 envelopes of Odoo's endpoint.

#include <mutex>
#include <random>
#include <sstream>

#include "jsonrpc/odoo.hpp"

namespace zun::jsonrpc {

namespace {

// One pseudo-random source for the whole process, shared by every client.
std::uint64_t newRequestID() {
    static std::mutex mutex;
    static std::mt19937_64 source = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::lock_guard lock(mutex);
    return source();
}

Error decodeError(std::string_view what) { return errorf("cannot decode response: {}", what); }

bool isUnsigned(const JSON& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The members of a response are checked the way a typed decoder would: a
// member of the wrong kind is a decoding failure, null counts as absent.
Result<Error> decodeRPCError(const JSON& error) {
    if (!error.is_object()) return fail(decodeError(fmt::format("\"error\" is {}, not an object", kindName(error))));
    std::int64_t code = 0;
    std::string message;
    std::string dataMessage;
    if (auto it = error.find("code"); it != error.end() && !it->is_null()) {
        if (!it->is_number_integer()) return fail(decodeError("\"error.code\" is not an integer"));
        code = it->get<std::int64_t>();
    }
    if (auto it = error.find("message"); it != error.end() && !it->is_null()) {
        if (!it->is_string()) return fail(decodeError("\"error.message\" is not a string"));
        message = it->get<std::string>();
    }
    if (auto it = error.find("data"); it != error.end() && !it->is_null()) {
        if (!it->is_object()) return fail(decodeError("\"error.data\" is not an object"));
        if (auto m = it->find("message"); m != it->end() && m->is_string()) dataMessage = m->get<std::string>();
    }
    if (!dataMessage.empty()) return errorf("rpc error {}: {}: {}", code, message, dataMessage);
    return errorf("rpc error {}: {}", code, message);
}

}  // namespace

std::string_view kindName(const JSON& value) {
    switch (value.type()) {
        case JSON::value_t::null: return "null";
        case JSON::value_t::boolean: return "boolean";
        case JSON::value_t::string: return "string";
        case JSON::value_t::array: return "array";
        case JSON::value_t::object: return "object";
        case JSON::value_t::number_integer:
        case JSON::value_t::number_unsigned:
        case JSON::value_t::number_float: return "number";
        default: return "unknown";
    }
}

Result<std::string> encodeClientRequest(std::string_view service, std::string_view method,
                                        const searchdomain::List& args) {
    std::string body = R"({"jsonrpc":"2.0","method":"call","id":)";
    body += std::to_string(newRequestID());
    body += R"(,"params":{"service":)";
    searchdomain::AppendJSONString(body, service);
    body += R"(,"method":)";
    searchdomain::AppendJSONString(body, method);
    body += R"(,"args":)";
    if (auto s = searchdomain::AppendJSON(body, searchdomain::Value(args)); !s) return fail(s.error());
    body += "}}";
    return body;
}

Result<JSON> decodeClientResponse(std::string_view body) {
    JSON response;
    try {
        // Like a stream decoder, read one JSON value and ignore what follows it.
        std::istringstream in{std::string(body)};
        in >> response;
    } catch (const JSON::parse_error& e) {
        // The position only: the body may echo what was sent, password included.
        if (e.byte >= body.size()) return fail(decodeError("unexpected end of JSON input"));
        return fail(decodeError(fmt::format("invalid JSON at byte {}", e.byte)));
    } catch (const JSON::exception&) {
        return fail(decodeError("invalid JSON"));
    }
    if (response.is_null()) return fail(Error("result is null"));
    if (!response.is_object())
        return fail(decodeError(fmt::format("the response is {}, not an object", kindName(response))));

    if (auto id = response.find("id"); id != response.end() && !id->is_null() && !isUnsigned(*id)) {
        return fail(decodeError("\"id\" is not an unsigned integer"));
    }
    if (auto error = response.find("error"); error != response.end() && !error->is_null()) {
        auto rpcError = decodeRPCError(*error);
        if (!rpcError) return fail(rpcError.error());
        return fail(*rpcError);
    }
    if (auto result = response.find("result"); result != response.end() && !result->is_null()) {
        return std::move(*result);
    }
    return fail(Error("result is null"));
}

}  // namespace zun::jsonrpc
