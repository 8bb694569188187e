// SHA-256: the portable rounds and the x86 SHA-extension rounds, chosen once at run time.
#include "Sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace testsupport {

namespace {

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds count blocks of 64 bytes into state in place; a count of 0 leaves it as it was.
void PortableBlocks(std::uint32_t* state, const std::uint8_t* data, std::size_t count) {
    for (; count > 0; --count, data += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t{data[4 * i]} << 24 | std::uint32_t{data[4 * i + 1]} << 16 |
                   std::uint32_t{data[4 * i + 2]} << 8 | std::uint32_t{data[4 * i + 3]};
        // Each new word needs those 2, 7, 15 and 16 places back, so they are built in rising
        // order. Sums wrap modulo 2^32, as the algorithm wants.
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The shift runs from h up to a so that each variable takes its neighbour's old value;
            // both sums were computed before anything moved.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__)

// Leaf 7 reports the SHA instructions, leaf 1 SSE4.1 and SSSE3. All three are needed because
// ShaExtBlocks also blends, byte-shuffles and aligns; a processor without either leaf counts as
// lacking them.
bool CpuHasSha() {
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b >> 29) & 1;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
    return sha && sse41 && ssse3;
}

// The state is kept as the two vectors the rounds instruction works on: ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void ShaExtBlocks(std::uint32_t* state, const std::uint8_t* data,
                                                                std::size_t count) {
    // Reverses the bytes within each 32-bit lane, since message words are big-endian: bytes 61 62
    // 63 80 become the word 0x61626380.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, cdab, 0xF0);

    for (; count > 0; --count, data += 64) {
        const __m128i savedAbef = abef, savedCdgh = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
#pragma GCC unroll 16
        for (int r = 0; r < 16; ++r) {
            __m128i w;
            // Each turn does four rounds. The first four take the message words as loaded; later
            // ones derive the next four words from the last sixteen, held in m with the oldest in
            // m[0].
            if (r < 4) {
                w = m[r];
            } else {
                w = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(m[0], m[1]), _mm_alignr_epi8(m[3], m[2], 4)), m[3]);
                m[0] = m[1];
                m[1] = m[2];
                m[2] = m[3];
                m[3] = w;
            }
            __m128i msg = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[4 * r])));
            // One instruction does two rounds with the low two words of msg and returns the new
            // ABEF, while the old ABEF serves as the new CDGH. The variables thus swap roles, and
            // the second call, with the upper two words moved down, swaps them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(msg, 0x0E));
        }
        abef = _mm_add_epi32(abef, savedAbef);
        cdgh = _mm_add_epi32(cdgh, savedCdgh);
    }

    // Undoes the packing above, so state again holds a to h in order, as PortableBlocks and Final
    // expect.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// Set during static initialization. Either value gives the same digest, because both routines read
// and leave State in the same layout.
const bool UseShaExt = CpuHasSha();

#else

const bool UseShaExt = false;

#endif

}  // namespace

Sha256::Sha256() { std::memcpy(State, Initial, sizeof State); }

bool Sha256::Accelerated() { return UseShaExt; }

void Sha256::Blocks(const std::uint8_t* data, std::size_t count) {
#if defined(__x86_64__)
    if (UseShaExt) {
        ShaExtBlocks(State, data, count);
        return;
    }
#endif
    PortableBlocks(State, data, count);
}

// Tops up a partly filled block first, then hashes whole blocks straight from the input and keeps
// the rest. Adding 100 bytes hashes 64 and keeps 36; adding 50 more uses 28 to complete that block
// and keeps 22. PendingSize is therefore below 64 between calls.
void Sha256::Update(const void* input, std::size_t n) {
    const auto* data = static_cast<const std::uint8_t*>(input);
    Total += n;
    if (PendingSize > 0) {
        std::size_t take = std::min(n, 64 - PendingSize);
        std::memcpy(Pending + PendingSize, data, take);
        PendingSize += take;
        data += take;
        n -= take;
        // The input is used up here; going on would reset PendingSize and lose the bytes gathered
        // so far.
        if (PendingSize < 64) return;
        Blocks(Pending, 1);
        PendingSize = 0;
    }
    if (n >= 64) {
        Blocks(data, n / 64);
        data += n / 64 * 64;
        n %= 64;
    }
    std::memcpy(Pending, data, n);
    PendingSize = n;
}

std::array<std::uint8_t, 32> Sha256::Final() {
    // Taken before padding, because the Update calls below add to Total too.
    const std::uint64_t bits = Total * 8;
    const std::uint8_t one = 0x80;
    Update(&one, 1);
    const std::uint8_t zeros[64] = {};
    // Zeros run until 8 bytes are left in a block for the length. A 3-byte message has 4 pending
    // after the 0x80 and gets 52 zeros; a 60-byte one has 61, too many, so 59 zeros finish that
    // block and fill 56 bytes of the next.
    Update(zeros, (PendingSize <= 56 ? 56 - PendingSize : 120 - PendingSize));
    std::uint8_t length[8];
    // The bit length goes in big-endian and completes the last block, so State is final after this
    // Update.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Update(length, 8);
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(State[i] >> (24 - 8 * j));
    return out;
}

std::string Sha256::FinalHex() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Calls Final, so this too spends the object. The high half of each byte comes first, and 0x0a
    // gives "0a".
    for (std::uint8_t b : Final()) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace testsupport
