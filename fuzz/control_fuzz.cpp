// Fuzz target: any bytes as a control request line. Only the protocol's own errors may come out, and what
// is accepted gives answers that are one line and read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ControlProtocol.h"

namespace {

void Fail(int line) {
    std::fprintf(stderr, "control_fuzz: check at line %d failed\n", line);
    // Aborting ends the run at the failing input, and no catch block below can swallow it.
    std::abort();
}

// A macro, so that __LINE__ is the line of the failed check; unlike assert, it stays active when
// NDEBUG is defined.
#define Check(condition) ((condition) ? void() : Fail(__LINE__))

using control::Json;
using control::RequestError;

void CheckOneLine(const Json& message) {
    const std::string line = control::ToLine(message);
    // The first line break must be the last byte. The empty test matters: for an empty line,
    // find's npos would equal the wrapped size() - 1.
    Check(!line.empty() && line.find('\n') == line.size() - 1);
    Json back = control::ParseAnswer(std::string_view(line).substr(0, line.size() - 1));
    Check(back == control::ParseAnswer(control::ToLine(back).substr(0, control::ToLine(back).size() - 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    // Counting to one past the limit is enough to tell a request that is too deep from one exactly
    // at the limit.
    const int depth = control::NestingDepth(line, control::MaxNesting + 1);
    Check(depth >= 0 && depth <= control::MaxNesting + 1);
    // Declared outside the try so that the error answer below can carry whatever id was set before
    // the throw.
    Json id;
    try {
        control::Request request = control::ParseRequest(line, id);
        Check(request.Body.is_object());
        // A deeper line must have been refused by ParseRequest, so reaching this point proves the
        // limit holds.
        Check(depth <= control::MaxNesting);
        Check(id.is_null() || id.is_primitive());
        Json answer = control::OkAnswer(id);
        answer["body"] = request.Body;
        CheckOneLine(answer);
        try {
            // The values are dropped; what counts is that a refusal carries the right code.
            control::IntField(request.Body, "lines", 0, 100000, 100);
            control::BoolField(request.Body, "follow", false);
        } catch (const RequestError& e) {
            Check(e.Code == "bad-request");
        }
        if (auto it = request.Body.find("rule"); it != request.Body.end()) {
            try {
                control::RuleFields rule = control::ParseRuleFields(*it);
                Check(rule.Port1 >= 0 && rule.Port1 <= 65535 && rule.Port2 >= 0 && rule.Port2 <= 65535);
                Check(rule.Color <= 0xFFFFFF);
                // An accepted rule written out as JSON must read back with the same fields.
                control::RuleFields again = control::ParseRuleFields(control::RuleFieldsToJson(rule));
                Check(again.Port1 == rule.Port1 && again.Port2 == rule.Port2 && again.Host1 == rule.Host1 &&
                      again.Host2 == rule.Host2 && again.Color == rule.Color && again.Hex == rule.Hex);
            } catch (const RequestError& e) {
                Check(e.Code == "bad-rule");
            }
        }
    } catch (const RequestError& e) {
        Check(!e.Code.empty());
        CheckOneLine(control::ErrorAnswer(id, e.Code, e.what()));
    }
    // The same bytes read as an answer, as a window's client reads them.
    try {
        // Refusal is a normal outcome here; an exception of an unrelated type escapes and ends the
        // run.
        control::ParseAnswer(line);
    } catch (const RequestError&) {
    }
    return 0;
}
