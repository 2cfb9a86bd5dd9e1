#pragma once

#include <QList>
#include <QtGlobal>

namespace velk {

// What a scan looks for: a first character (compared after OR-ing `fold` into it, so 0x20
// ignores ASCII case) and a second one `offset` characters after it (offset 1 to 8).
struct CharPair {
    char16_t first;
    char16_t fold;
    qsizetype offset;
    char16_t second;
};

// Where a dial error or a reset may be: the "p " of its "tcp " or "udp " (either case).
inline constexpr CharPair kDialPair{u'p', 0x20, 1, u' '};
// Where the plugin's "Error: Failed to retrieve logs" may begin.
inline constexpr CharPair kErrorReportPair{u'E', 0, 5, u':'};

// The positions, ascending, at which each pair occurs (p + offset < size), found in one
// pass over the text. Sixteen or thirty-two characters are tested at a time where the CPU
// allows it, so most of an engine log is passed over without a branch per character.
struct PairHits {
    QList<qsizetype> a;
    QList<qsizetype> b;
};
PairHits scanPairs(const char16_t* text, qsizetype size, CharPair a, CharPair b);

// The same scan with the widest vectors limited to `level` (tests compare the levels; a
// level the CPU lacks falls back to the next narrower one).
enum class ScanLevel { Scalar, Sse2, Avx2 };
PairHits scanPairsAt(ScanLevel level, const char16_t* text, qsizetype size, CharPair a, CharPair b);

} // namespace velk
