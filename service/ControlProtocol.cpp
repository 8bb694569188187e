// The control socket's protocol: parsing and checking requests, building answers.
#include "ControlProtocol.h"

namespace control {

namespace {

int CheckVersion(const Json& body) {
    auto it = body.find("v");
    // A request without "v" speaks the first version.
    if (it == body.end()) return OldestProtocolVersion;
    if (!it->is_number_integer() || it->get<std::int64_t>() < OldestProtocolVersion ||
        it->get<std::int64_t>() > ProtocolVersion)
        throw RequestError("unsupported-version", "this service speaks protocol versions " +
                                                      std::to_string(OldestProtocolVersion) + " to " +
                                                      std::to_string(ProtocolVersion));
    return static_cast<int>(it->get<std::int64_t>());
}

// Length and nesting are checked on the raw text, before the parser builds anything from it. Every
// refusal is a RequestError, the one type callers need to catch.
Json ParseObject(std::string_view line, std::size_t maxBytes = MaxLineBytes) {
    if (line.size() > maxBytes)
        throw RequestError("line-too-long", "a line may hold at most " + std::to_string(maxBytes >> 20) + " MiB");
    // Passing one more than the permitted depth lets the count stop at the first bracket too deep.
    if (NestingDepth(line, MaxNesting + 1) > MaxNesting)
        throw RequestError("bad-json", "nested deeper than " + std::to_string(MaxNesting) + " levels");
    // The false argument makes bad text come back as a discarded value instead of an exception.
    Json body = Json::parse(line, nullptr, false);
    if (body.is_discarded()) throw RequestError("bad-json", "the line is not valid JSON");
    if (!body.is_object()) throw RequestError("bad-json", "a message is a JSON object");
    return body;
}

// A missing key gives an empty string, but an explicit null is refused as not a string. The limit
// counts bytes: 128 two-byte letters make 256 and are refused.
std::string StringField(const Json& rule, const char* key) {
    auto it = rule.find(key);
    if (it == rule.end()) return std::string();
    if (!it->is_string()) throw RequestError("bad-rule", std::string("\"") + key + "\" must be a string");
    const std::string& s = it->get_ref<const std::string&>();
    if (s.size() > 255) throw RequestError("bad-rule", std::string("\"") + key + "\" is longer than 255 bytes");
    return s;
}

std::int32_t PortField(const Json& rule, const char* key) {
    auto it = rule.find(key);
    if (it == rule.end()) throw RequestError("bad-rule", std::string("\"") + key + "\" is missing");
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 65535)
        throw RequestError("bad-rule", std::string("\"") + key + "\" is not a valid port (1..65535)");
    return static_cast<std::int32_t>(it->get<std::int64_t>());
}

}  // namespace

// Counts open brackets in one pass without checking that they match; that is left to the parser.
// Brackets inside strings do not count: {"a":[1]} gives 2, {"a":"[["} gives 1. A result equal to
// limit means at least that deep.
int NestingDepth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest >= limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

Request ParseRequest(std::string_view line, Json& idOut, int* versionOut) {
    idOut = nullptr;
    if (versionOut) *versionOut = ProtocolVersion;
    Json body = ParseObject(line);
    if (auto it = body.find("id"); it != body.end()) {
        // The id comes back as it was sent; only scalars are echoed, so an answer stays small.
        if (it->is_structured()) throw RequestError("bad-request", "\"id\" must be a number or a string");
        if (it->is_string() && it->get_ref<const std::string&>().size() > 256)
            throw RequestError("bad-request", "\"id\" is longer than 256 bytes");
        idOut = *it;
    }
    const int version = CheckVersion(body);
    if (versionOut) *versionOut = version;
    auto it = body.find("request");
    if (it == body.end() || !it->is_string()) throw RequestError("bad-request", "\"request\" must name a request");
    Request request;
    request.Name = it->get<std::string>();
    request.Id = idOut;
    request.Body = std::move(body);
    request.Version = version;
    return request;
}

RuleFields ParseRuleFields(const Json& rule) {
    if (!rule.is_object()) throw RequestError("bad-rule", "\"rule\" must be an object");
    RuleFields r;
    r.Port1 = PortField(rule, "port1");
    r.Port2 = PortField(rule, "port2");
    r.Host1 = StringField(rule, "host1");
    r.Host2 = StringField(rule, "host2");
    if (auto it = rule.find("color"); it != rule.end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 0xFFFFFF)
            throw RequestError("bad-rule", "\"color\" must be a whole number 0..16777215 (0xBBGGRR)");
        r.Color = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    if (auto it = rule.find("hex"); it != rule.end()) {
        if (!it->is_boolean()) throw RequestError("bad-rule", "\"hex\" must be true or false");
        r.Hex = it->get<bool>();
    }
    if (auto it = rule.find("options"); it != rule.end()) {
        if (!it->is_object()) throw RequestError("bad-rule", "\"options\" must be an object of option keys");
        if (it->size() > 32) throw RequestError("bad-rule", "\"options\" has more keys than there are options");
        for (const auto& [key, value] : it->items()) {
            if (value.is_string()) r.Options[key] = value.get<std::string>();
            else if (value.is_number_integer()) r.Options[key] = std::to_string(value.get<std::int64_t>());
            else if (value.is_boolean()) r.Options[key] = value.get<bool>() ? "1" : "0";
            else throw RequestError("bad-rule", "option \"" + key + "\" must be a text, a number or true/false");
        }
    }
    // The rule's name may also stand beside its other fields, as status shows it.
    if (rule.contains("name")) {
        const std::string name = StringField(rule, "name");
        auto [at, added] = r.Options.emplace("Name", name);
        if (!added && at->second != name) throw RequestError("bad-rule", "\"name\" and option \"Name\" differ");
    }
    return r;
}

// Uses the same keys ParseRuleFields reads, so its output can be read back. Options come out as
// text even if they were sent as numbers or booleans.
Json RuleFieldsToJson(const RuleFields& rule) {
    Json j{{"port1", rule.Port1}, {"host1", rule.Host1}, {"port2", rule.Port2},
           {"host2", rule.Host2}, {"color", rule.Color}, {"hex", rule.Hex}};
    if (!rule.Options.empty()) j["options"] = rule.Options;
    return j;
}

// The fallback is returned as it is, without being held to low..high, so a caller may pass a value
// outside the range to recognise a missing key.
std::int64_t IntField(const Json& body, const char* key, std::int64_t low, std::int64_t high, std::int64_t fallback) {
    auto it = body.find(key);
    if (it == body.end()) return fallback;
    if (!it->is_number_integer() || it->get<std::int64_t>() < low || it->get<std::int64_t>() > high)
        throw RequestError("bad-request", std::string("\"") + key + "\" must be a whole number " +
                                              std::to_string(low) + ".." + std::to_string(high));
    return it->get<std::int64_t>();
}

// Only a JSON boolean will do; 1 or "true" is refused.
bool BoolField(const Json& body, const char* key, bool fallback) {
    auto it = body.find(key);
    if (it == body.end()) return fallback;
    if (!it->is_boolean()) throw RequestError("bad-request", std::string("\"") + key + "\" must be true or false");
    return it->get<bool>();
}

Json OkAnswer(const Json& id, int version) {
    Json answer{{"v", version}};
    if (!id.is_null()) answer["id"] = id;
    answer["ok"] = true;
    return answer;
}

Json ErrorAnswer(const Json& id, const std::string& code, const std::string& message, int version) {
    Json answer{{"v", version}};
    if (!id.is_null()) answer["id"] = id;
    answer["ok"] = false;
    answer["error"] = code;
    answer["message"] = message;
    return answer;
}

Json EventLine(const char* name, int version) { return Json{{"v", version}, {"event", name}}; }

// The compact form escapes line breaks inside strings, so the one added here is the only one and
// marks the end of the message. Invalid UTF-8 is replaced instead of making dump throw.
std::string ToLine(const Json& message) {
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    return line;
}

void AppendIdField(std::string& out, const Json& id) {
    out += "\"id\":";
    out += id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AppendAnswerEnd(std::string& out, int version) {
    out += "\"v\":";
    out += std::to_string(version);
    out += "}\n";
}

// Appends text as a quoted JSON string, leaving what out already holds untouched.
void AppendJsonString(std::string& out, std::string_view text) {
    // Plain ASCII (a hex data line) is escaped here in one pass; anything else goes through the library,
    // which checks the UTF-8.
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) {
            // The library writes the quotes as well, and nothing has been appended before this
            // point, so returning here leaves one complete string.
            out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
    // Room for the text and its two quotes; escapes may still make the string grow.
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

Json ParseAnswer(std::string_view line, std::size_t maxBytes, int oldest) {
    Json body = ParseObject(line, maxBytes);
    auto it = body.find("v");
    if (it == body.end() || !it->is_number_integer() || it->get<std::int64_t>() < oldest ||
        it->get<std::int64_t>() > ProtocolVersion)
        throw RequestError("unsupported-version", "the service speaks another protocol version");
    return body;
}

}  // namespace control
