#pragma once

#include <QString>

namespace velk {

// Canonical BCP 47 subtags: deprecated ISO 639 language codes and ISO 3166 region codes
// are replaced by their preferred values (IANA subtag registry), so "iw" reads as "he" and
// "BU" as "MM". Language codes come out lower case, region codes upper case.
QString canonicalLanguageCode(const QString& code);
QString canonicalRegionCode(const QString& code);

// The parts of a locale name as platforms give it: "ru-RU", "en_US.UTF-8", "zh-Hant-TW",
// "sr_RS@latin". Parts that are absent are empty; none is canonicalised.
struct LocaleParts {
    QString language;
    QString script;
    QString region;
};
LocaleParts splitLocaleName(const QString& name);

} // namespace velk
