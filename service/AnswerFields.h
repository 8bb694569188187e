// Checked reading of a service's answers: every field is read through these, so a field of the wrong kind
// is refused with its name instead of raising the JSON library's type error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ControlProtocol.h"

namespace control {

/// A service's answer that cannot be used. Code "bad-answer"; what() says which field and what is wrong
/// with it, in Russian, as the window shows it ("поле \"ok\" — не true/false").
class AnswerError : public RequestError {
public:
    explicit AnswerError(const std::string& message) : RequestError("bad-answer", message) {}
};

/// An object of a service's answer whose fields are read with their kind checked. Where names the object
/// in the errors of its fields ("rules[2]" makes "rules[2].port1"); empty for the answer itself. The
/// object must outlive the reader. Any thread; no state of its own.
class AnswerObject {
public:
    /// Raises AnswerError when value is not an object.
    AnswerObject(const Json& value, std::string where = {});

    bool Has(const char* key) const { return Value.contains(key); }
    /// The field's name as the errors give it.
    std::string Name(const char* key) const;

    /// A required true/false field.
    bool Bool(const char* key) const;
    /// An optional true/false field; fallback when absent.
    bool Bool(const char* key, bool fallback) const;
    /// A required whole number in [low, high].
    std::int64_t Whole(const char* key, std::int64_t low, std::int64_t high) const;
    /// An optional whole number in [low, high]; fallback when absent.
    std::int64_t Whole(const char* key, std::int64_t low, std::int64_t high, std::int64_t fallback) const;
    /// An optional number (whole or not) in [low, high]; fallback when absent.
    double Number(const char* key, double low, double high, double fallback) const;
    /// A required text of at most maxBytes bytes.
    std::string Text(const char* key, std::size_t maxBytes) const;
    /// An optional text of at most maxBytes bytes; fallback when absent.
    std::string Text(const char* key, std::size_t maxBytes, const std::string& fallback) const;
    /// A required array of at most maxItems items.
    const Json& Array(const char* key, std::size_t maxItems) const;
    /// A required object.
    AnswerObject Object(const char* key) const;
    /// An item of an array field as an object ("rules[2]").
    static AnswerObject Item(const Json& array, std::size_t index, const std::string& arrayName);

    const Json& Raw() const { return Value; }

private:
    const Json* Field(const char* key, bool required) const;
    [[noreturn]] void Wrong(const char* key, const char* expected) const;

    const Json& Value;
    std::string Where;
};

}  // namespace control
