// The field sets of the control protocol's objects, checked in one place: a rule (status, show), one of
// its sockets, a journal line (an answer's lines, a follower's events). A field added to an answer is added
// here and to docs/control.md.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ControlProtocol.h"

namespace svctest {

enum class Kind { Whole, Count, Text, Bool, Number, Object, Array };

struct FieldKind {
    const char* Name;
    Kind Type;
    bool Optional = false;  // may be absent; of its kind when there
};

inline const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Whole: return "a whole number";
        case Kind::Count: return "a whole number 0 or more";
        case Kind::Text: return "a text";
        case Kind::Bool: return "true/false";
        case Kind::Number: return "a number";
        case Kind::Object: return "an object";
        case Kind::Array: return "an array";
    }
    return "?";
}

inline bool IsKind(const control::Json& value, Kind kind) {
    switch (kind) {
        case Kind::Whole: return value.is_number_integer();
        case Kind::Count: return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
        case Kind::Text: return value.is_string();
        case Kind::Bool: return value.is_boolean();
        case Kind::Number: return value.is_number();
        case Kind::Object: return value.is_object();
        case Kind::Array: return value.is_array();
    }
    return false;
}

/// Expects object to hold exactly the fields given (the optional ones when it has them), each of its kind.
inline void ExpectFields(const control::Json& object, const std::vector<FieldKind>& fields, const std::string& where) {
    ASSERT_TRUE(object.is_object()) << where << " is not an object: " << object.dump();
    std::set<std::string> expected;
    for (const FieldKind& f : fields) {
        expected.insert(f.Name);
        auto it = object.find(f.Name);
        if (it == object.end()) {
            if (!f.Optional) ADD_FAILURE() << where << " has no \"" << f.Name << "\": " << object.dump();
            continue;
        }
        EXPECT_TRUE(IsKind(*it, f.Type)) << where << "." << f.Name << " is not " << KindName(f.Type) << ": " << it->dump();
    }
    for (const auto& [key, value] : object.items()) {
        EXPECT_TRUE(expected.count(key)) << where << " has a field nobody knows: \"" << key << "\"";
    }
}

/// One socket of a rule: every field always there.
inline void ExpectSideObject(const control::Json& side, const std::string& where) {
    ExpectFields(side,
                 {{"state", Kind::Text},
                  {"alarm", Kind::Count},
                  {"target", Kind::Text},
                  {"peer", Kind::Text},
                  {"lastError", Kind::Text},
                  {"nextAttempt", Kind::Count},
                  {"connections", Kind::Count},
                  {"failures", Kind::Count},
                  {"refused", Kind::Count},
                  {"heard", Kind::Count},
                  {"sent", Kind::Count}},
                 where);
    static const std::set<std::string> states{"inactive", "listening", "connected", "connecting",
                                              "waiting",  "failing",   "silent"};
    if (side.is_object() && side.contains("state") && side["state"].is_string()) {
        EXPECT_TRUE(states.count(side["state"].get<std::string>())) << where << ".state: " << side["state"];
    }
}

/// One rule as status and show give it, in the protocol version given. Times are seconds since 1970 from
/// the second version on; the first gave the last activity as a text and as a day number.
inline void ExpectRuleObject(const control::Json& rule, int version, const std::string& where = "rule") {
    std::vector<FieldKind> fields{{"rule", Kind::Count},     {"ruleId", Kind::Count},   {"name", Kind::Text},
                                  {"disabled", Kind::Bool},
                                  {"port1", Kind::Whole},    {"host1", Kind::Text},     {"port2", Kind::Whole},
                                  {"host2", Kind::Text},     {"color", Kind::Count},    {"hex", Kind::Bool},
                                  {"running", Kind::Bool},   {"rx1", Kind::Count},      {"rx2", Kind::Count},
                                  {"rxTotal1", Kind::Count}, {"rxTotal2", Kind::Count}, {"lastData", Kind::Count},
                                  {"options", Kind::Object}, {"sides", Kind::Array}};
    if (version >= 2) {
        fields.push_back({"lastActivity", Kind::Count});
        fields.push_back({"lastActivityText", Kind::Text});
    } else {
        fields.push_back({"lastActivity", Kind::Text});
        fields.push_back({"activity", Kind::Number});
    }
    ExpectFields(rule, fields, where);
    if (!rule.is_object()) return;
    if (rule.contains("rx1") && rule["rx1"].is_number()) {
        EXPECT_LE(rule["rx1"].get<double>(), 4294967295.0) << where;
    }
    if (rule.contains("options") && rule["options"].is_object())
        for (const auto& [key, value] : rule["options"].items()) {
            EXPECT_TRUE(value.is_string()) << where << ".options." << key << " is not a text";
        }
    if (rule.contains("sides") && rule["sides"].is_array()) {
        ASSERT_EQ(rule["sides"].size(), 2u) << where << ".sides";
        ExpectSideObject(rule["sides"][0], where + ".sides[0]");
        ExpectSideObject(rule["sides"][1], where + ".sides[1]");
    }
}

/// One journal line, in an answer's "lines" (event false) or as a follower's "line" event (event true). A
/// line about a rule names it as status does (ruleId, rule, name) and may name its socket.
inline void ExpectJournalLine(const control::Json& line, int version, bool event, const std::string& where = "line") {
    std::vector<FieldKind> fields{{"seq", Kind::Count},           {"color", Kind::Count},
                                  {"text", Kind::Text},           {"kind", Kind::Text},
                                  {"ruleId", Kind::Count, true},  {"rule", Kind::Count, true},
                                  {"name", Kind::Text, true},     {"socket", Kind::Count, true}};
    if (version >= 2) {
        fields.push_back({"time", Kind::Count});
        fields.push_back({"timeText", Kind::Text});
    } else {
        fields.push_back({"time", Kind::Text});
    }
    if (event) {
        fields.push_back({"event", Kind::Text});
        fields.push_back({"v", Kind::Count});
    }
    ExpectFields(line, fields, where);
    if (event && line.is_object() && line.contains("v")) {
        EXPECT_EQ(line["v"], version) << where;
    }
}

}  // namespace svctest
