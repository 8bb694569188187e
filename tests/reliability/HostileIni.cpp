// The suite's hostile App.ini set.
#include "HostileIni.h"

#include <algorithm>
#include <random>

#include "RuleIni.h"
#include "TMemIniFile.h"

namespace rel {

using namespace std::string_literals;

namespace {

// Ports, color and flag are passed as text, so a caller can write values that no integer field
// could hold, such as "5001abc".
std::string Rule(int index, const std::string& port1, const std::string& port2, const std::string& host1 = "",
                 const std::string& host2 = "", const std::string& color = "255", const std::string& hex = "0") {
    return "[Rule" + std::to_string(index) + "]\r\nPort1=" + port1 + "\r\nPort2=" + port2 + "\r\nHost1=" + host1 +
           "\r\nHost2=" + host2 + "\r\nColor=" + color + "\r\nAsHex=" + hex + "\r\n\r\n";
}

std::string Common(const std::string& count) { return "[Common]\r\nCount=" + count + "\r\n\r\n"; }

// The generator is seeded explicitly and std::mt19937 is fully specified, so the same n and seed
// give the same bytes on each run and a failing case can be repeated.
std::string Random(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

}  // namespace

// Builds the small set with placeholder ports just to read its names; eight spares are needed
// because the set indexes up to spare.at(7). The two huge names are appended by hand to avoid
// building their text, so they must match the names and order under withHuge in HostileInis.
std::vector<std::string> HostileIniNames() {
    std::vector<std::string> names;
    for (const HostileIni& ini : HostileInis(1, 2, {3, 4, 5, 6, 7, 8, 9, 10}, false)) names.push_back(ini.Name);
    names.push_back("a 10 MB line");
    names.push_back("50 MB in all");
    return names;
}

std::vector<HostileIni> HostileInis(std::uint16_t valid1, std::uint16_t valid2, const std::vector<std::uint16_t>& spare,
                                    bool withHuge) {
    const std::string a = std::to_string(valid1), b = std::to_string(valid2);
    // at() throws std::out_of_range when fewer than eight spare ports are given.
    auto q = [&spare](std::size_t i) { return std::to_string(spare.at(i)); };
    const std::string rule0 = Rule(0, a, b);
    std::vector<HostileIni> set;

    set.push_back({"reference", Common("1") + rule0, true, true});
    {
        // Cut in the middle of the last rule's last line, and once more inside a UTF-8 character.
        std::string text = Common("2") + rule0 + Rule(1, q(0), q(1), "", "127.0.0.1", "16711680", "1");
        // The text ends in "AsHex=1" and two line ends; dropping 5 characters removes those 4
        // bytes and the "1", leaving a bare "AsHex=".
        set.push_back({"truncated", text.substr(0, text.size() - 5), true, false});
        std::string cyrillic = Common("2") + rule0 + "[Rule1]\r\nPort1=" + q(2) + "\r\nPort2=" + q(3) +
                               "\r\nHost1=\r\nHost2=\xd1\x85\xd0\xbe\xd1\x81\xd1\x82";
        // The last letter is the pair D1 82; cutting one byte leaves a lone lead byte at the end
        // of the file.
        set.push_back({"truncated inside a character", cyrillic.substr(0, cyrillic.size() - 1), true, false});
    }
    set.push_back({"random bytes after the rule", Common("1") + rule0 + Random(64 * 1024, 7), true, false});
    set.push_back({"random bytes only", Random(64 * 1024, 8), false, false});
    // The s suffix keeps the embedded NULs, where a plain literal would end at the first one. The
    // literals are split after \0 because an octal escape takes up to three digits: "\06000" would
    // be the character '0' followed by "00", and "\055" would be a minus sign.
    set.push_back({"NUL bytes",
                   "[Common]\r\nCount=2\r\n\0\0\0\r\n"s + rule0 +
                       "[Un\0known]\r\nKey\0=Value\0with\0NULs\r\nColor=2\0\0" "55\r\n\r\n"s +
                       "[Rule1]\r\nPort1=\0" "6000\r\nPort2=0\r\n\r\n"s,
                   true, false});
    // Mixes bytes that never occur in UTF-8, a lead byte without its continuation, an encoded
    // surrogate, an overlong form and a five-byte form, spread over a host, a section name, a key
    // and a value.
    set.push_back({"invalid UTF-8",
                   Common("2") + rule0 + Rule(1, q(4), q(5), "", "\xff\xfe\xc3\x28\xed\xa0\x80") +
                       "[\xc0\xaf\xff]\r\n\xfe\xff=\xf8\x88\x80\x80\x80\r\nplain=\xc3\r\n\r\n",
                   true, false});
    set.push_back({"Count=2147483647", Common("2147483647") + rule0, true, false});
    // Each bad port is paired with a valid spare one. The last is 65536 plus a spare port: with
    // 6008 it is 71544, which cut to 16 bits would pass for 6008 again.
    set.push_back({"ports out of range and malformed",
                   Common("8") + rule0 + Rule(1, "0", q(0)) + Rule(2, "-1", q(1)) + Rule(3, "65536", q(2)) +
                       Rule(4, "70000", q(3)) + Rule(5, "2147483647", q(4)) + Rule(6, q(5), "5001abc") +
                       Rule(7, q(6), std::to_string(65536 + spare.at(7))),
                   true, false});
    set.push_back({"host of 10000 characters", Common("2") + rule0 + Rule(1, q(6), q(7), std::string(10000, 'h'), ""),
                   true, false});
    if (withHuge) {
        set.push_back({"a 10 MB line", Common("1") + rule0 + "[Big]\r\nLine=" + std::string(10 << 20, 'x') + "\r\n\r\n",
                       true, false});
        std::string fifty = Common("1") + rule0;
        for (int i = 0; i < 5; ++i)
            fifty += "[Big" + std::to_string(i) + "]\r\nLine=" + std::string(10 << 20, static_cast<char>('a' + i)) +
                     "\r\n\r\n";
        set.push_back({"50 MB in all", fifty, true, false});
    }
    return set;
}

// Sections are numbered from 0 without gaps and Count equals their number. Color is written as a
// signed number, so 0xFFFFFFFF becomes -1.
std::string IniText(const std::vector<IniRule>& rules) {
    std::string text = Common(std::to_string(rules.size()));
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const IniRule& r = rules[i];
        text += Rule(static_cast<int>(i), std::to_string(r.Port1), std::to_string(r.Port2), r.Host1, r.Host2,
                     std::to_string(static_cast<std::int32_t>(r.Color)), r.AsHex ? "1" : "0");
    }
    return text;
}

namespace {

// Folds ASCII letters only; the bytes of multi-byte UTF-8 characters lie outside A to Z and stay
// as they are.
std::string Folded(const MString& name) {
    std::string text = name.ToUtf8();
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsRuleKey(const std::string& key) {
    for (const char* k : {"port1", "port2", "host1", "host2", "color", "ashex"})
        if (key == k) return true;
    return false;
}

// The index of a rule section's name ("Rule" and the index in decimal, as the program writes it), or -1.
long RuleIndexOf(const std::string& folded) {
    if (folded.size() < 5 || folded.compare(0, 4, "rule") != 0) return -1;
    const std::string digits = folded.substr(4);
    // "rule01" is refused, so it counts as an ordinary section whose keys must all be kept. Nine
    // digits at most keep std::stol in range even where long has 32 bits.
    if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return -1;
    for (char c : digits)
        if (c < '0' || c > '9') return -1;
    return std::stol(digits);
}

}  // namespace

std::string SavedDifference(const std::string& original, const std::string& saved) {
    // A file the program could not read to its end is left as it was: nothing of it is lost.
    if (saved == original) return {};
    TMemIniFile before(u"", original), after(u"", saved);
    // The saved Count is compared with the clamped one: 2147483647 must come back as
    // MaxStoredRules, a negative count as 0.
    const std::int32_t loaded = std::clamp(ReadRuleCount(before), 0, MaxStoredRules);
    if (ReadRuleCount(after) != loaded)
        return "Count " + std::to_string(ReadRuleCount(after)) + " instead of " + std::to_string(loaded);
    // Records are compared as read, not as text, so a malformed value may be rewritten as long as
    // it reads the same.
    for (std::int32_t i = 0; i < loaded; ++i)
        if (!(ReadRuleRecord(after, i) == ReadRuleRecord(before, i))) return "rule " + std::to_string(i) + " reads differently";
    // Serves as the default for an absent key, so a lost key differs from one kept with an empty
    // value.
    const MString missing = u"\uFFFF<missing>";
    for (const MString& section : before.ReadSections()) {
        const std::string s = Folded(section);
        const long index = RuleIndexOf(s);
        for (const MString& key : before.ReadSection(section)) {
            const std::string k = Folded(key);
            if (s == "common" && k == "count") continue;
            // Only the known keys of loaded rules are skipped, having been compared above. With
            // one rule loaded, Port1 of [Rule1] and an extra key in [Rule0] are still checked.
            if (index >= 0 && index < loaded && IsRuleKey(k)) continue;
            if (!(after.ReadString(section, key, missing) == before.ReadString(section, key, missing)))
                return "[" + section.ToUtf8() + "] " + key.ToUtf8() + " was not kept";
        }
    }
    return {};
}

std::set<std::uint16_t> AllowedListeningPorts(const std::string& text) {
    TMemIniFile ini(u"", text);
    std::set<std::uint16_t> ports;
    // A negative count needs no clamp here, since the loop then does not run.
    const std::int32_t count = std::min(ReadRuleCount(ini), MaxStoredRules);
    for (std::int32_t i = 0; i < count; ++i) {
        const RuleRecord r = ReadRuleRecord(ini, i);
        // One bad port rules out both: Port1=0 with Port2=6001 allows neither. The check also
        // makes the 16-bit casts below lossless.
        if (r.Port1 < 1 || r.Port1 > 65535 || r.Port2 < 1 || r.Port2 > 65535) continue;
        if (r.Host1.IsEmpty()) ports.insert(static_cast<std::uint16_t>(r.Port1));
        if (r.Host2.IsEmpty()) ports.insert(static_cast<std::uint16_t>(r.Port2));
    }
    return ports;
}

}  // namespace rel
