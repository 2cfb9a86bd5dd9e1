/*
 * Finds where two character pairs occur in UTF-16 text, in one pass over it. scanPairsAt chooses a
 * vector loop by the requested level and the CPU; that loop tests whole blocks from the start and
 * returns the first position it has not tested. scanTail then goes on from there one character at
 * a time. Both append to the same PairHits in ascending order, so the result does not depend on
 * the level.
 */
#include "core/evidence/dial_scan.h"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELK_SCAN_X86 1
#endif

namespace velk {

namespace {

// The bounds test comes first, so the second character is read only inside the text. The fold is
// OR-ed into the text alone, so `first` must already contain those bits: with fold 0x20, 'P'
// (0x50) becomes 0x70, which is 'p'.
bool isPair(const char16_t* text, qsizetype size, qsizetype p, const CharPair& pair) {
    return p + pair.offset < size && char16_t(text[p] | pair.fold) == pair.first &&
           text[p + pair.offset] == pair.second;
}

// One character at a time from `from` to the end.
void scanTail(const char16_t* text, qsizetype size, qsizetype from, const CharPair& a,
              const CharPair& b, PairHits& hits) {
    for (qsizetype p = from; p < size; ++p) {
        if (isPair(text, size, p, a))
            hits.a.append(p);
        if (isPair(text, size, p, b))
            hits.b.append(p);
    }
}

// Appends base + lane for every lane whose two mask bits are set (two bits per character).
void appendLanes(unsigned mask, qsizetype base, QList<qsizetype>& out) {
    // Takes the lowest set bit, then clears both bits of its lane. With base 16 and mask 0x0C30,
    // bit 4 gives lane 2 and bit 10 gives lane 5, so 18 and 21 are appended.
    while (mask != 0) {
        const int bit = __builtin_ctz(mask);
        out.append(base + bit / 2);
        mask &= ~(3u << bit);
    }
}

#if VELK_SCAN_X86
qsizetype scanSse2(const char16_t* text, qsizetype size, const CharPair& a, const CharPair& b,
                   PairHits& hits) {
    const qsizetype reach = std::max(a.offset, b.offset);
    const __m128i aFold = _mm_set1_epi16(short(a.fold));
    const __m128i aFirst = _mm_set1_epi16(short(a.first));
    const __m128i aSecond = _mm_set1_epi16(short(a.second));
    const __m128i bFold = _mm_set1_epi16(short(b.fold));
    const __m128i bFirst = _mm_set1_epi16(short(b.first));
    const __m128i bSecond = _mm_set1_epi16(short(b.second));
    const auto load = [text](qsizetype at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    };
    qsizetype base = 0;
    // The second load reads up to `reach` characters past the block, so the block must leave that
    // room. With size 20 and reach 5, only base 0 fits (13 <= 20, but 21 > 20); 8 is returned and
    // the tail tests 8 to 19.
    for (; base + 8 + reach <= size; base += 8) {
        const __m128i first = load(base);
        const __m128i aHit = _mm_and_si128(_mm_cmpeq_epi16(_mm_or_si128(first, aFold), aFirst),
                                           _mm_cmpeq_epi16(load(base + a.offset), aSecond));
        const __m128i bHit = _mm_and_si128(_mm_cmpeq_epi16(_mm_or_si128(first, bFold), bFirst),
                                           _mm_cmpeq_epi16(load(base + b.offset), bSecond));
        // One test of both results skips a block without hits before the separate masks are made.
        if (_mm_movemask_epi8(_mm_or_si128(aHit, bHit)) == 0)
            continue;
        appendLanes(unsigned(_mm_movemask_epi8(aHit)), base, hits.a);
        appendLanes(unsigned(_mm_movemask_epi8(bHit)), base, hits.b);
    }
    return base;
}

// Compiled for AVX2 whatever the rest of the file targets, so it may run only after haveAvx2()
// returned true.
__attribute__((target("avx2"))) qsizetype scanAvx2(const char16_t* text, qsizetype size,
                                                   const CharPair& a, const CharPair& b,
                                                   PairHits& hits) {
    const qsizetype reach = std::max(a.offset, b.offset);
    const __m256i aFold = _mm256_set1_epi16(short(a.fold));
    const __m256i aFirst = _mm256_set1_epi16(short(a.first));
    const __m256i aSecond = _mm256_set1_epi16(short(a.second));
    const __m256i bFold = _mm256_set1_epi16(short(b.fold));
    const __m256i bFirst = _mm256_set1_epi16(short(b.first));
    const __m256i bSecond = _mm256_set1_epi16(short(b.second));
    // A lambda's body is a function of its own and needs the target attribute itself to use AVX2
    // intrinsics.
    const auto load = [text](qsizetype at) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
    };
    qsizetype base = 0;
    for (; base + 16 + reach <= size; base += 16) {
        const __m256i first = load(base);
        const __m256i aHit =
            _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_or_si256(first, aFold), aFirst),
                             _mm256_cmpeq_epi16(load(base + a.offset), aSecond));
        const __m256i bHit =
            _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_or_si256(first, bFold), bFirst),
                             _mm256_cmpeq_epi16(load(base + b.offset), bSecond));
        if (_mm256_testz_si256(_mm256_or_si256(aHit, bHit), _mm256_set1_epi8(-1)))
            continue;
        appendLanes(unsigned(_mm256_movemask_epi8(aHit)), base, hits.a);
        appendLanes(unsigned(_mm256_movemask_epi8(bHit)), base, hits.b);
    }
    return base;
}

bool haveAvx2() {
    // The CPU is asked once; later calls reuse the answer.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

} // namespace

PairHits scanPairsAt(ScanLevel level, const char16_t* text, qsizetype size, CharPair a,
                     CharPair b) {
    PairHits hits;
    qsizetype done = 0;
#if VELK_SCAN_X86
    // Avx2 on a CPU without it falls into the second branch. SSE2 belongs to every x86-64 CPU and
    // needs no check.
    if (level == ScanLevel::Avx2 && haveAvx2())
        done = scanAvx2(text, size, a, b, hits);
    else if (level != ScanLevel::Scalar)
        done = scanSse2(text, size, a, b, hits);
#else
    (void)level;
#endif
    // With no vector pass `done` is still 0, and this covers the whole text.
    scanTail(text, size, done, a, b, hits);
    return hits;
}

PairHits scanPairs(const char16_t* text, qsizetype size, CharPair a, CharPair b) {
    return scanPairsAt(ScanLevel::Avx2, text, size, a, b);
}

} // namespace velk
