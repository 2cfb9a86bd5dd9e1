/*
 * Translates a server's city name for display by lookup alone, keeping no state beyond one
 * constant table. The translations passed in by the caller are tried before that table, and every
 * miss hands back the name as it came, so a caller gets an empty string only for an empty city.
 * Language codes are compared exactly as given, so they must already be in the short form the
 * table uses, such as "ru".
 */
#include "l10n/city_names.h"

#include <QHash>

namespace velk::l10n {
namespace {

using Exonyms = QHash<QString, QString>;

// Standard exonyms of the cities the servers are usually in.
const QHash<QString, Exonyms>& builtInCities() {
    // Built on the first call and never changed afterwards, so references and iterators into it
    // stay valid. A language left out of a city's entry means the name is shown as given: Tokyo
    // has no "tr", so Turkish shows "Tokyo".
    static const QHash<QString, Exonyms> table{
        {QStringLiteral("Hong Kong"),
         {{"ru", "Гонконг"},
          {"ar", "هونغ كونغ"},
          {"hi", "हांगकांग"},
          {"th", "ฮ่องกง"},
          {"fa", "هنگ کنگ"}}},
        {QStringLiteral("Frankfurt"),
         {{"ru", "Франкфурт"},
          {"ar", "فرانكفورت"},
          {"hi", "फ्रैंकफर्ट"},
          {"th", "แฟรงก์เฟิร์ต"},
          {"fa", "فرانکفورت"}}},
        {QStringLiteral("Amsterdam"),
         {{"ru", "Амстердам"},
          {"ar", "أمستردام"},
          {"hi", "एम्स्टर्डम"},
          {"th", "อัมสเตอร์ดัม"},
          {"fa", "آمستردام"}}},
        {QStringLiteral("Tokyo"),
         {{"ru", "Токио"}, {"ar", "طوكيو"}, {"hi", "टोक्यो"}, {"th", "โตเกียว"}, {"fa", "توکیو"}}},
        {QStringLiteral("New York"),
         {{"ru", "Нью-Йорк"},
          {"ar", "نيويورك"},
          {"hi", "न्यूयॉर्क"},
          {"th", "นิวยอร์ก"},
          {"fa", "نیویورک"}}},
        {QStringLiteral("Marseille"),
         {{"ru", "Марсель"},
          {"ar", "مرسيليا"},
          {"hi", "मार्सिले"},
          {"th", "มาร์แซย์"},
          {"tr", "Marsilya"},
          {"fa", "مارسی"}}},
        {QStringLiteral("London"),
         {{"ru", "Лондон"},
          {"ar", "لندن"},
          {"hi", "लंदन"},
          {"th", "ลอนดอน"},
          {"tr", "Londra"},
          {"fa", "لندن"}}},
        {QStringLiteral("Istanbul"),
         {{"ru", "Стамбул"},
          {"ar", "إسطنبول"},
          {"hi", "इस्तांबुल"},
          {"th", "อิสตันบูล"},
          {"tr", "İstanbul"},
          {"fa", "استانبول"}}},
        {QStringLiteral("Paris"),
         {{"ru", "Париж"},
          {"ar", "باريس"},
          {"hi", "पेरिस"},
          {"th", "ปารีส"},
          {"tr", "Paris"},
          {"fa", "پاریس"}}},
        {QStringLiteral("Singapore"),
         {{"ru", "Сингапур"},
          {"ar", "سنغافورة"},
          {"hi", "सिंगापुर"},
          {"th", "สิงคโปร์"},
          {"tr", "Singapur"},
          {"id", "Singapura"},
          {"ms", "Singapura"},
          {"fa", "سنگاپور"}}},
        {QStringLiteral("Moscow"),
         {{"ru", "Москва"},
          {"ar", "موسكو"},
          {"hi", "मॉस्को"},
          {"th", "มอสโก"},
          {"tr", "Moskova"},
          {"id", "Moskwa"},
          {"fa", "مسکو"}}},
    };
    return table;
}

} // namespace

QString localizedCity(const QString& city, const QString& language,
                      const QMap<QString, QString>& cityI18n) {
    // English returns before the caller's translations are read, so an "en" entry there has no
    // effect.
    if (language == QLatin1String("en") || city.isEmpty())
        return city;
    // A translation from the caller replaces the whole name, including any part in brackets; an
    // empty one counts as absent.
    if (const QString own = cityI18n.value(language); !own.isEmpty())
        return own;
    // "Frankfurt (2)" splits at 9: the base "Frankfurt" is looked up, and " (2)" is put back after
    // the exonym, giving "Франкфурт (2)" for "ru".
    const qsizetype split = city.indexOf(QLatin1String(" ("));
    const QString base = split < 0 ? city : city.left(split);
    const auto entry = builtInCities().constFind(base);
    if (entry == builtInCities().constEnd())
        return city;
    const QString exonym = entry->value(language);
    if (exonym.isEmpty())
        return city;
    return split < 0 ? exonym : exonym + city.mid(split);
}

} // namespace velk::l10n
