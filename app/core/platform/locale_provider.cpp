/*
 * Takes the raw locale name from Windows or the POSIX environment, with Qt's system locale as the
 * fallback, and the preferred list from Qt.
 */
#include "core/platform/locale_provider.h"

#include <QLocale>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace velk {

QString SystemLocaleProvider::rawLocaleName() const {
#ifdef Q_OS_WIN
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0)
        return QString::fromWCharArray(name);
    return QLocale::system().name();
#else
    // The POSIX precedence: LC_ALL, then LC_MESSAGES, then LANG.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        // An empty variable counts as unset: with LC_ALL="" and LANG="de_DE.UTF-8", LANG decides.
        const QString value = qEnvironmentVariable(var);
        if (!value.isEmpty())
            return value;
    }
    return QLocale::system().name();
#endif
}

QStringList SystemLocaleProvider::preferredLocales() const {
    return QLocale::system().uiLanguages();
}

} // namespace velk
