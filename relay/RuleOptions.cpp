// Parsing and matching of the rule options' addresses.
#include "RuleOptions.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

// Turns address text into ranges of bytes plus prefix length and tests a connection's source
// against them. IPv4-mapped IPv6 addresses are reduced to their four IPv4 bytes both when parsed
// and when matched, so either spelling meets the other. ParseAllowList builds on ParseAddress, and
// SourceAllowed walks the resulting list with PrefixMatches; a parsed result is handed out only on
// success.
constexpr std::uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool PrefixMatches(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    const unsigned rest = bits % 8;
    // Stops before a[whole], which for a full 128-bit prefix would be index 16, past the end of
    // the address.
    if (rest == 0) return true;
    // For 20 bits, whole is 2 and rest 4: two bytes are compared entire, then the third under mask
    // 0xF0.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool ParseAddress(std::string_view text, SourceRange& out) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string z(text);
    SourceRange r;
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, z.c_str(), &v4) == 1) {
        std::memcpy(r.Bytes.data(), &v4, 4);
        r.V4 = true;
        r.Prefix = 32;
    } else if (inet_pton(AF_INET6, z.c_str(), &v6) == 1) {
        if (std::memcmp(v6.s6_addr, MappedPrefix, 12) == 0) {
            std::memcpy(r.Bytes.data(), v6.s6_addr + 12, 4);
            r.V4 = true;
            r.Prefix = 32;
        } else {
            std::memcpy(r.Bytes.data(), v6.s6_addr, 16);
            r.V4 = false;
            r.Prefix = 128;
        }
    } else {
        return false;
    }
    out = r;
    return true;
}

bool ParseAllowList(std::string_view text, std::vector<SourceRange>& out, std::string& error, ErrorLanguage language) {
    const bool russian = language == ErrorLanguage::Russian;
    std::vector<SourceRange> list;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(",; \t", at);
        const std::string_view entry = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (entry.empty()) continue;
        if (list.size() == MaxAllowEntries) {
            error = russian ? "в списке больше " + std::to_string(MaxAllowEntries) + " адресов"
                            : "the list holds more than " + std::to_string(MaxAllowEntries) + " addresses";
            return false;
        }
        const std::size_t slash = entry.find('/');
        SourceRange r;
        if (!ParseAddress(entry.substr(0, slash), r)) {
            error = "'" + std::string(entry.substr(0, 64)) +
                    (russian ? "' не адрес IPv4 или IPv6" : "' is not an IPv4 or IPv6 address");
            return false;
        }
        if (slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            const unsigned most = r.V4 ? 32u : 128u;
            unsigned value = 0;
            bool ok = !bits.empty() && bits.size() <= 3;
            for (char c : bits) {
                if (c < '0' || c > '9') ok = false;
                else value = value * 10 + static_cast<unsigned>(c - '0');
            }
            // A mapped IPv6 range counts in IPv6 bits: ::ffff:10.0.0.0/104 is 10.0.0.0/8.
            const bool mapped = r.V4 && entry.substr(0, slash).find(':') != std::string_view::npos;
            if (mapped && ok && value >= 96) value -= 96;
            else if (mapped) ok = false;
            if (!ok || value > most) {
                error = "'" + std::string(entry.substr(0, 64)) +
                        (russian ? "': неверная длина префикса" : "': the prefix length is wrong");
                return false;
            }
            r.Prefix = static_cast<std::uint8_t>(value);
        }
        list.push_back(r);
    }
    out = std::move(list);
    return true;
}

bool SourceAllowed(const std::vector<SourceRange>& list, const sockaddr* source) {
    // Tested before source, so an empty list admits even a null source.
    if (list.empty()) return true;
    if (source == nullptr) return false;
    std::uint8_t bytes[16];
    bool v4;
    if (source->sa_family == AF_INET) {
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in*>(source)->sin_addr, 4);
        v4 = true;
    } else if (source->sa_family == AF_INET6) {
        const std::uint8_t* a = reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr.s6_addr;
        v4 = std::memcmp(a, MappedPrefix, 12) == 0;
        std::memcpy(bytes, v4 ? a + 12 : a, v4 ? 4 : 16);
    } else {
        return false;
    }
    for (const SourceRange& r : list)
        if (r.V4 == v4 && PrefixMatches(r.Bytes.data(), bytes, r.Prefix)) return true;
    return false;
}

bool CheckBindAddress(std::string_view text, std::string& error, ErrorLanguage language) {
    SourceRange r;
    if (text.empty() || ParseAddress(text, r)) return true;
    error = "'" + std::string(text.substr(0, 64)) +
            (language == ErrorLanguage::Russian ? "' не адрес IPv4 или IPv6" : "' is not an IPv4 or IPv6 address");
    return false;
}

bool JournalLevelFromText(std::string_view text, JournalLevel& level) {
    if (text == "chunks") level = JournalLevel::Chunks;
    else if (text == "connections") level = JournalLevel::Connections;
    else if (text == "errors") level = JournalLevel::Errors;
    else return false;
    return true;
}

RuleOptions WithFieldDefaults(RuleOptions options, bool listens1, bool listens2) {
    const bool listens[2] = {listens1, listens2};
    for (int side = 0; side < 2; ++side) {
        if (!listens[side]) continue;
        SideOptions& o = options.Sides[side];
        o.ReplaceClient = true;
        if (o.KeepAlive == 0) o.KeepAlive = FieldKeepAlive;
    }
    return options;
}
