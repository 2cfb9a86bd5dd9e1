#pragma once

#include <QString>
#include <cstdint>
#include <random>

namespace velk {

// Injectable randomness. Logic takes a RandomSource&: the secure one for ids, secrets and
// STUN transaction ids, the seeded one for choices that only need to vary.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual std::uint64_t nextU64() = 0;

    // Uniform in [0, bound); 0 when bound is 0. Unbiased (rejection sampling).
    std::uint64_t nextBelow(std::uint64_t bound);
    // Uniform in [0, 1).
    double nextDouble();
    void fill(void* data, std::size_t size);
};

// The operating system's cryptographically secure generator.
class SecureRandom final : public RandomSource {
public:
    std::uint64_t nextU64() override;
};

// A seeded pseudo-random generator: the same seed gives the same sequence.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed)
        : m_engine(seed) {}
    // Seeded from the secure generator, for production.
    SeededRandom();
    std::uint64_t nextU64() override { return m_engine(); }

private:
    std::mt19937_64 m_engine;
};

// A random (version 4) UUID in lower case, e.g. "3f2b...-4...-a...".
QString uuidV4(RandomSource& random);

} // namespace velk
