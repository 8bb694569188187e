// Fuzz target: any bytes read as App.ini, the rules saved back and read again must come out the same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "RuleIni.h"
#include "TMemIniFile.h"

namespace {

// Loading reads at most this many rules here; past the sections a file holds they only repeat defaults.
constexpr std::int32_t MaxFuzzRules = 256;

void Fail(int line) {
    std::fprintf(stderr, "ini_fuzz: check at line %d failed\n", line);
    std::abort();
}

#define Check(condition) ((condition) ? void() : Fail(__LINE__))

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TMemIniFile first(u"", text);

    // Read the rules as loading does, and write them as saving does, into the same copy.
    const std::int32_t count = std::clamp(ReadRuleCount(first), 0, MaxFuzzRules);
    std::vector<RuleRecord> rules;
    for (std::int32_t i = 0; i < count; ++i) rules.push_back(ReadRuleRecord(first, i));
    WriteRuleCount(first, count);
    for (std::int32_t i = 0; i < count; ++i) WriteRuleRecord(first, i, rules[static_cast<std::size_t>(i)]);

    const std::string saved = first.GetText();
    TMemIniFile second(u"", saved);
    Check(ReadRuleCount(second) == count);
    for (std::int32_t i = 0; i < count; ++i) Check(ReadRuleRecord(second, i) == rules[static_cast<std::size_t>(i)]);

    // Everything else survives as well: every section, key and value reads the same, and the saved text
    // is a fixed point.
    const std::vector<MString> sections = first.ReadSections();
    Check(second.ReadSections() == sections);
    for (const MString& s : sections) {
        const std::vector<MString> keys = first.ReadSection(s);
        Check(second.ReadSection(s) == keys);
        for (const MString& k : keys) Check(second.ReadString(s, k, u"\uFFFF") == first.ReadString(s, k, u"\uFFFF"));
    }
    Check(second.GetText() == saved);
    return 0;
}
