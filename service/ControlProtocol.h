// The control socket's protocol: one JSON object a line each way, requests parsed and checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace control {

using Json = nlohmann::json;

/// The protocol's version. A request names the version it speaks in "v" (absent: the first); the answers
/// to it, and the events of a journal it follows, carry that version back in "v" and have its fields.
inline constexpr int ProtocolVersion = 2;
/// The oldest version a request may speak.
inline constexpr int OldestProtocolVersion = 1;
/// The longest line a peer may send, without its newline.
inline constexpr std::size_t MaxLineBytes = 1u << 20;
/// The deepest nesting of arrays and objects a request may have.
inline constexpr int MaxNesting = 16;

/// A request that cannot be served: Code is one of the protocol's error codes, what() the message.
class RequestError : public std::runtime_error {
public:
    RequestError(std::string code, const std::string& message) : std::runtime_error(message), Code(std::move(code)) {}
    std::string Code;
};

/// One parsed request: its name, the client's "id" (null when absent), the version it speaks and the whole
/// object.
struct Request {
    std::string Name;
    Json Id;
    Json Body;
    int Version = OldestProtocolVersion;
};

/// Parses one line (without its newline) into a request. Raises RequestError ("bad-json", "bad-request",
/// "unsupported-version", "line-too-long") with the id when it could be read; versionOut, when given,
/// receives the version the request speaks once it is known (ProtocolVersion until then).
Request ParseRequest(std::string_view line, Json& idOut, int* versionOut = nullptr);

/// The deepest nesting of arrays and objects in text, counted outside strings; stops counting past limit.
int NestingDepth(std::string_view text, int limit);

/// A rule as the protocol carries it.
struct RuleFields {
    std::int32_t Port1 = 0;
    std::int32_t Port2 = 0;
    std::string Host1;  // empty: socket 1 listens
    std::string Host2;
    std::uint32_t Color = 0;  // 0x00BBGGRR
    bool Hex = false;
    /// The rule's options by their App.ini key ("KeepAlive1", "Allow1", "Bind2", ...) with their value
    /// texts; an option left out keeps its default. Checked by the engine that applies the rule.
    std::map<std::string, std::string> Options;
};

/// Reads the "rule" object of an add request: ports 1..65535; "name", when there, is the option Name.
/// Raises RequestError "bad-rule" for a missing or wrong field.
RuleFields ParseRuleFields(const Json& rule);
Json RuleFieldsToJson(const RuleFields& rule);

/// Reads an optional whole number field in [low, high]; fallback when absent. Raises RequestError "bad-request".
std::int64_t IntField(const Json& body, const char* key, std::int64_t low, std::int64_t high, std::int64_t fallback);
/// Reads an optional true/false field; fallback when absent. Raises RequestError "bad-request".
bool BoolField(const Json& body, const char* key, bool fallback);

/// A success answer to the request with id: {"v":2,"id":...,"ok":true}.
Json OkAnswer(const Json& id, int version = ProtocolVersion);
/// An error answer: {"v":2,"id":...,"ok":false,"error":code,"message":message}.
Json ErrorAnswer(const Json& id, const std::string& code, const std::string& message, int version = ProtocolVersion);
/// An unsolicited line (journal lines): {"v":2,"event":name}.
Json EventLine(const char* name, int version = ProtocolVersion);
/// The object as one line with its newline; text that is not UTF-8 is replaced, never raised.
std::string ToLine(const Json& message);
/// Appends text as a JSON string (quotes and escapes); text that is not UTF-8 is replaced, never raised.
void AppendJsonString(std::string& out, std::string_view text);
/// For answers written straight into text: appends "id":ID (the request's id as it came) and the
/// answer's end, "v":VERSION} and the newline.
void AppendIdField(std::string& out, const Json& id);
void AppendAnswerEnd(std::string& out, int version);

/// Client side: parses an answer or event line and checks its version, which must lie between oldest and
/// ProtocolVersion (a client that spoke this version expects it back). Raises RequestError ("bad-json",
/// "unsupported-version", "line-too-long") on a line it cannot trust. An answer may be longer than a
/// request (the status of many rules): maxBytes bounds it.
Json ParseAnswer(std::string_view line, std::size_t maxBytes = MaxLineBytes, int oldest = ProtocolVersion);

}  // namespace control
