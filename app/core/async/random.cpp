/*
 * Turns a source of 64-bit words into bounded integers, fractions, byte runs and UUIDs. The
 * helpers draw through the virtual nextU64(), so the same code serves the system generator and the
 * seeded one, and with a seeded source their results repeat.
 */
#include "core/async/random.h"

#include <QRandomGenerator>
#include <cstring>
#include <limits>

namespace velk {

std::uint64_t RandomSource::nextBelow(std::uint64_t bound) {
    if (bound == 0)
        return 0;
    // Largest multiple of bound that fits; values above it would bias the low residues.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    std::uint64_t value;
    // With bound 10 the limit ends in ...610, so the six top values, ...610 to ...615, are
    // redrawn.
    do {
        value = nextU64();
    } while (value >= limit);
    return value % bound;
}

double RandomSource::nextDouble() {
    // 53 random bits: every double in [0, 1) with that spacing is equally likely.
    return static_cast<double>(nextU64() >> 11) * 0x1.0p-53;
}

void RandomSource::fill(void* data, std::size_t size) {
    auto* out = static_cast<unsigned char*>(data);
    while (size > 0) {
        const std::uint64_t word = nextU64();
        // The last word may be used in part: 20 bytes take 8, 8 and 4.
        const std::size_t n = size < sizeof word ? size : sizeof word;
        std::memcpy(out, &word, n);
        out += n;
        size -= n;
    }
}

std::uint64_t SecureRandom::nextU64() {
    return QRandomGenerator::system()->generate64();
}

SeededRandom::SeededRandom()
    : m_engine(QRandomGenerator::system()->generate64()) {}

QString uuidV4(RandomSource& random) {
    unsigned char b[16];
    random.fill(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += QLatin1Char('-');
        out += QLatin1Char(hex[b[i] >> 4]);
        out += QLatin1Char(hex[b[i] & 0x0f]);
    }
    return out;
}

} // namespace velk
