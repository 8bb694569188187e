// SHA-256 of byte streams, fast enough to check gigabytes of relayed data on both ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

/// An incremental SHA-256. Uses the processor's SHA instructions where it has them.
class Sha256 {
public:
    Sha256();
    /// Adds n bytes to the message.
    void Update(const void* data, std::size_t n);
    /// The digest of everything added; the object is then spent.
    std::array<std::uint8_t, 32> Final();
    /// The digest as 64 lower-case hexadecimal digits.
    std::string FinalHex();
    /// Whether the SHA instructions are used.
    static bool Accelerated();

private:
    void Blocks(const std::uint8_t* data, std::size_t count);

    std::uint32_t State[8];
    std::uint8_t Pending[64];
    std::size_t PendingSize = 0;
    std::uint64_t Total = 0;
};

}  // namespace testsupport
