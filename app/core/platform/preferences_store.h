#pragma once

#include "base/result.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <optional>

class QSettings;

namespace velk {

// The key-value preferences store. A missing key, or a value of another type, reads as
// nothing. Writers answer false when the value could not be persisted.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    virtual std::optional<QString> getString(const QString& key) const = 0;
    virtual std::optional<qint64> getInt(const QString& key) const = 0;
    virtual std::optional<bool> getBool(const QString& key) const = 0;
    virtual std::optional<QStringList> getStringList(const QString& key) const = 0;
    virtual bool contains(const QString& key) const = 0;
    virtual QStringList keys() const = 0;

    virtual bool setString(const QString& key, const QString& value) = 0;
    virtual bool setInt(const QString& key, qint64 value) = 0;
    virtual bool setBool(const QString& key, bool value) = 0;
    virtual bool setStringList(const QString& key, const QStringList& value) = 0;
    virtual bool remove(const QString& key) = 0;
};

// Over QSettings: the registry on Windows, an INI file under the user's config folder
// elsewhere. Values are stored tagged with their type so that every type reads back as
// written on both back ends (an INI file keeps no types, and loses empty lists).
class SettingsPreferences final : public PreferencesStore {
public:
    // The application's store (organisation and application names of the app).
    static Result<std::unique_ptr<SettingsPreferences>, QString> open();
    // An INI file at a given path (tests, tools).
    static Result<std::unique_ptr<SettingsPreferences>, QString> openIni(const QString& path);
    ~SettingsPreferences() override;

    std::optional<QString> getString(const QString& key) const override;
    std::optional<qint64> getInt(const QString& key) const override;
    std::optional<bool> getBool(const QString& key) const override;
    std::optional<QStringList> getStringList(const QString& key) const override;
    bool contains(const QString& key) const override;
    QStringList keys() const override;
    bool setString(const QString& key, const QString& value) override;
    bool setInt(const QString& key, qint64 value) override;
    bool setBool(const QString& key, bool value) override;
    bool setStringList(const QString& key, const QStringList& value) override;
    bool remove(const QString& key) override;

private:
    explicit SettingsPreferences(std::unique_ptr<QSettings> settings);
    bool write(const QString& key, const QVariant& value);
    std::unique_ptr<QSettings> m_settings;
};

// In memory, for tests: can be told to fail on open and on write.
class MemoryPreferences final : public PreferencesStore {
public:
    static Result<std::unique_ptr<MemoryPreferences>, QString> open(bool failOnOpen = false);
    MemoryPreferences() = default;

    void setFailWrites(bool fail) { m_failWrites = fail; }
    // Puts a raw value of any type, e.g. a wrongly typed one.
    void putRaw(const QString& key, const QVariant& value) { m_values.insert(key, value); }

    std::optional<QString> getString(const QString& key) const override;
    std::optional<qint64> getInt(const QString& key) const override;
    std::optional<bool> getBool(const QString& key) const override;
    std::optional<QStringList> getStringList(const QString& key) const override;
    bool contains(const QString& key) const override { return m_values.contains(key); }
    QStringList keys() const override { return m_values.keys(); }
    bool setString(const QString& key, const QString& value) override;
    bool setInt(const QString& key, qint64 value) override;
    bool setBool(const QString& key, bool value) override;
    bool setStringList(const QString& key, const QStringList& value) override;
    bool remove(const QString& key) override;

private:
    bool put(const QString& key, QVariant value);
    QHash<QString, QVariant> m_values;
    bool m_failWrites = false;
};

} // namespace velk
