// How big and how long the cases run: full size in a plain build, scaled down under a sanitizer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Sanitizers.h"

namespace rel {

using testsupport::Sanitized;

#if defined(__SANITIZE_THREAD__)
inline constexpr const char* BuildKind = "tsan";
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr const char* BuildKind = "asan";
#else
inline constexpr const char* BuildKind = "plain";
#endif

/// A sanitizer slows the program down and grows its resident memory (shadow memory, redzones); limits of
/// time and of the program's resident memory that were set for a plain build are widened by these
/// factors there, and the figures print the limit that applied.
#if defined(__SANITIZE_THREAD__)
inline constexpr double TimeSlack = 4.0;
inline constexpr double MemorySlack = 6.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double TimeSlack = 2.5;
inline constexpr double MemorySlack = 3.0;
#else
inline constexpr double TimeSlack = 1.0;
inline constexpr double MemorySlack = 1.0;
#endif

/// A time limit of a plain build, in milliseconds, as it applies to this build.
constexpr double TimeLimitMs(double plainMs) { return plainMs * TimeSlack; }
/// A limit on the program's resident memory, in bytes, as it applies to this build.
constexpr std::int64_t ResidentLimit(std::int64_t plainBytes) {
    return static_cast<std::int64_t>(static_cast<double>(plainBytes) * MemorySlack);
}

/// full in a plain build, scaled under a sanitizer.
template <class T>
constexpr T Scaled(T full, T scaled) {
    return Sanitized ? scaled : full;
}

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiBytes = 1024 * 1024;

/// Prints "FIGURE <case> <text>" on its own line, the figure a case measured, for the closing table.
/// Under a sanitizer the line says that the case ran scaled.
inline void Figure(const char* caseId, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void Figure(const char* caseId, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (Sanitized)
        std::printf("FIGURE %s %s [scaled, %s]\n", caseId, text, BuildKind);
    else
        std::printf("FIGURE %s %s\n", caseId, text);
    std::fflush(stdout);
}

}  // namespace rel
