/*
 * Keeps typed preferences in QSettings or in a map in memory. The settings store tags each value
 * on writing and decodes it on reading, while the memory store keeps native QVariants. Both then
 * use the same strict type checks, so a missing key and a value of another type read alike as
 * nullopt. Changes to settings pass through write(), which skips unchanged values and otherwise
 * syncs at once; values set in memory pass through put(), which can be made to fail.
 */
#include "core/platform/preferences_store.h"

#include <QSettings>

namespace velk {

namespace {

// Stored form: "<type>:<payload>" strings, and lists as a type-tagged QStringList whose
// first element is the tag. Both survive INI files and the registry unchanged.
const QString kString = QStringLiteral("s:");
// INI files return plain values as text, so the tag carries the type: the number 5 is stored as
// "i:5" and the string "5" as "s:5".
const QString kInt = QStringLiteral("i:");
const QString kBool = QStringLiteral("b:");
const QString kListTag = QStringLiteral("l:");

// An empty payload is still a value: "s:" with the tag "s:" gives an empty string, not nullopt.
std::optional<QString> payload(const QVariant& v, const QString& tag) {
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString s = v.toString();
    if (!s.startsWith(tag))
        return std::nullopt;
    return s.mid(tag.size());
}

// Typed reads shared by both stores: memory holds native QVariants, the settings file the
// tagged forms above (decoded before these are called).
std::optional<QString> asString(const QVariant& v) {
    if (v.typeId() == QMetaType::QString)
        return v.toString();
    return std::nullopt;
}
// The type must match and nothing is converted, so the string "5" is not read as a number. Int is
// accepted beside LongLong, the type qint64 has in a QVariant.
std::optional<qint64> asInt(const QVariant& v) {
    if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int)
        return v.toLongLong();
    return std::nullopt;
}
std::optional<bool> asBool(const QVariant& v) {
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    return std::nullopt;
}
std::optional<QStringList> asList(const QVariant& v) {
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList();
    return std::nullopt;
}

// Turns a stored value into the native QVariant the typed reads expect. Untagged or malformed data
// becomes an invalid QVariant, which they report as nullopt, just like a missing key.
QVariant decode(const QVariant& stored) {
    if (!stored.isValid())
        return {};
    if (stored.typeId() == QMetaType::QStringList || stored.typeId() == QMetaType::QVariantList) {
        QStringList list = stored.toStringList();
        if (list.isEmpty() || list.first() != kListTag)
            return {};
        // The tag is not part of the value: "l:", "a", "b" becomes "a", "b".
        list.removeFirst();
        return list;
    }
    if (auto s = payload(stored, kString))
        return *s;
    if (auto s = payload(stored, kInt)) {
        bool ok = false;
        const qint64 n = s->toLongLong(&ok);
        // Without the ok check, "i:12x" would read as 0 instead of as missing.
        return ok ? QVariant(n) : QVariant();
    }
    if (auto s = payload(stored, kBool)) {
        if (*s == QLatin1String("1"))
            return true;
        // Any other payload, such as "b:true", falls through to the invalid result.
        if (*s == QLatin1String("0"))
            return false;
    }
    return {};
}

} // namespace

Result<std::unique_ptr<SettingsPreferences>, QString> SettingsPreferences::open() {
#ifdef Q_OS_WIN
    auto settings =
        std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                    QStringLiteral("Velk VPN"), QStringLiteral("Velk VPN"));
#else
    auto settings =
        std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                    QStringLiteral("Velk VPN"), QStringLiteral("velk_vpn"));
#endif
    // A store that does not exist yet is no error in QSettings, so a first start opens an empty
    // one.
    if (settings->status() != QSettings::NoError)
        return fail(QStringLiteral("cannot open preferences at %1").arg(settings->fileName()));
    return std::unique_ptr<SettingsPreferences>(new SettingsPreferences(std::move(settings)));
}

Result<std::unique_ptr<SettingsPreferences>, QString>
SettingsPreferences::openIni(const QString& path) {
    auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    if (settings->status() != QSettings::NoError)
        return fail(QStringLiteral("cannot open preferences at %1").arg(path));
    return std::unique_ptr<SettingsPreferences>(new SettingsPreferences(std::move(settings)));
}

SettingsPreferences::SettingsPreferences(std::unique_ptr<QSettings> settings)
    : m_settings(std::move(settings)) {}

// Destroying the unique_ptr needs the complete QSettings type, which is included here.
SettingsPreferences::~SettingsPreferences() = default;

std::optional<QString> SettingsPreferences::getString(const QString& key) const {
    return asString(decode(m_settings->value(key)));
}
std::optional<qint64> SettingsPreferences::getInt(const QString& key) const {
    return asInt(decode(m_settings->value(key)));
}
std::optional<bool> SettingsPreferences::getBool(const QString& key) const {
    return asBool(decode(m_settings->value(key)));
}
std::optional<QStringList> SettingsPreferences::getStringList(const QString& key) const {
    return asList(decode(m_settings->value(key)));
}
// Looks at the key alone without decoding, so it can be true where every typed getter returns
// nullopt. keys() lists such entries too.
bool SettingsPreferences::contains(const QString& key) const {
    return m_settings->contains(key);
}
QStringList SettingsPreferences::keys() const {
    return m_settings->allKeys();
}

// An invalid QVariant asks for removal. The result is true when the store already matches the
// request or the sync leaves no error.
bool SettingsPreferences::write(const QString& key, const QVariant& value) {
    // Every write replaces the file and flushes it; a value it already holds is left alone
    // (a proven tunnel stores its transport memory again after every payload check).
    const bool unchanged =
        value.isValid() ? m_settings->value(key) == value : !m_settings->contains(key);
    // After a failed sync QSettings may hold the new value in memory only, so an earlier error
    // rules out the shortcut.
    if (unchanged && m_settings->status() == QSettings::NoError)
        return true;
    if (value.isValid())
        m_settings->setValue(key, value);
    else
        m_settings->remove(key);
    // setValue() and remove() return nothing, and a failure to write shows in status() only after
    // the flush.
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

// Only the first tag is stripped on reading, so text that looks tagged survives: "i:5" is stored
// as "s:i:5" and comes back as "i:5".
bool SettingsPreferences::setString(const QString& key, const QString& value) {
    return write(key, kString + value);
}
bool SettingsPreferences::setInt(const QString& key, qint64 value) {
    return write(key, kInt + QString::number(value));
}
bool SettingsPreferences::setBool(const QString& key, bool value) {
    return write(key, kBool + (value ? QStringLiteral("1") : QStringLiteral("0")));
}
bool SettingsPreferences::setStringList(const QString& key, const QStringList& value) {
    return write(key, QStringList{kListTag} + value);
}
// Removing an absent key counts as unchanged and succeeds without a sync, unless the store is
// already in error.
bool SettingsPreferences::remove(const QString& key) {
    return write(key, QVariant());
}

// With failOnOpen the caller gets an error of the same form as from SettingsPreferences::open().
Result<std::unique_ptr<MemoryPreferences>, QString> MemoryPreferences::open(bool failOnOpen) {
    if (failOnOpen)
        return fail(QStringLiteral("preferences unavailable"));
    return std::make_unique<MemoryPreferences>();
}

// A missing key yields an invalid QVariant, which fails the type check and so becomes nullopt.
std::optional<QString> MemoryPreferences::getString(const QString& key) const {
    return asString(m_values.value(key));
}
std::optional<qint64> MemoryPreferences::getInt(const QString& key) const {
    return asInt(m_values.value(key));
}
std::optional<bool> MemoryPreferences::getBool(const QString& key) const {
    return asBool(m_values.value(key));
}
std::optional<QStringList> MemoryPreferences::getStringList(const QString& key) const {
    return asList(m_values.value(key));
}

// A refused write leaves the previous value in place.
bool MemoryPreferences::put(const QString& key, QVariant value) {
    if (m_failWrites)
        return false;
    m_values.insert(key, std::move(value));
    return true;
}
bool MemoryPreferences::setString(const QString& key, const QString& value) {
    return put(key, value);
}
bool MemoryPreferences::setInt(const QString& key, qint64 value) {
    // The qint64 becomes a LongLong QVariant, one of the two types asInt() accepts.
    return put(key, value);
}
bool MemoryPreferences::setBool(const QString& key, bool value) {
    return put(key, value);
}
bool MemoryPreferences::setStringList(const QString& key, const QStringList& value) {
    return put(key, value);
}
// Obeys m_failWrites like put(); otherwise removing an absent key succeeds, as in the settings
// store.
bool MemoryPreferences::remove(const QString& key) {
    if (m_failWrites)
        return false;
    m_values.remove(key);
    return true;
}

} // namespace velk
