#pragma once

#include <QMap>
#include <QString>

namespace velk::l10n {

// The city name to show in `language`: the server's own translation first, then the built-in
// exonym of the part before " (" with the rest kept as given, else the city unchanged.
QString localizedCity(const QString& city, const QString& language,
                      const QMap<QString, QString>& cityI18n = {});

} // namespace velk::l10n
