/*
 * Keeps secrets in the preferences store as marked, encrypted text. Values pass through as UTF-8:
 * writing seals the bytes and stores the result as a string, reading checks for the marker and
 * opens what follows. Reading can also write, because a value without the marker is handed to
 * writeProtectedPreference() under the same key.
 */
#include "core/platform/protected_preference.h"

#include "core/platform/native_path.h"

#include <QDir>
#include <QStandardPaths>

namespace velk {

std::filesystem::path defaultSecretKeyFolder() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return toNativePath(QDir(base).filePath(QStringLiteral("Velk VPN")));
}

std::optional<QString> readProtectedPreference(PreferencesStore& preferences,
                                               const SecretProtection& protection,
                                               const QString& key) {
    const std::optional<QString> stored = preferences.getString(key);
    if (!stored)
        return std::nullopt;
    const QByteArray bytes = stored->toUtf8();
    // The view only borrows from bytes, so bytes has to stay alive until unprotect() has returned.
    const std::string_view view(bytes.constData(), std::size_t(bytes.size()));
    if (SecretProtection::isProtected(view)) {
        auto clear = protection.unprotect(view);
        if (!clear)
            return std::nullopt;
        return QString::fromStdString(*clear);
    }
    // Stored in the clear by an older build or another tool: migrate it.
    writeProtectedPreference(preferences, protection, key, *stored);
    // The caller gets the value even if the write above failed; the text is then still unmarked,
    // so the next read tries the migration again.
    return stored;
}

bool writeProtectedPreference(PreferencesStore& preferences, const SecretProtection& protection,
                              const QString& key, const QString& value) {
    const QByteArray bytes = value.toUtf8();
    auto sealed =
        protection.protect(std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (!sealed)
        return false;
    return preferences.setString(key, QString::fromStdString(*sealed));
}

} // namespace velk
