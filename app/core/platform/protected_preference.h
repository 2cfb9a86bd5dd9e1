#pragma once

#include "core/platform/preferences_store.h"
#include "core/platform/secret/secret_protection.h"

#include <QString>
#include <filesystem>
#include <optional>

namespace velk {

// Where the per-user key of the secret protection lives off Windows: the app's folder
// under the user's config folder (beside the preferences file).
std::filesystem::path defaultSecretKeyFolder();

// A preference that holds a secret. A protected value that does not unprotect (damaged,
// or from another user or machine) reads as missing; a value found in the clear is
// returned as it is and written back protected.
std::optional<QString> readProtectedPreference(PreferencesStore& preferences,
                                               const SecretProtection& protection,
                                               const QString& key);
// False when the value could not be protected or persisted; nothing is stored in the
// clear in either case.
bool writeProtectedPreference(PreferencesStore& preferences, const SecretProtection& protection,
                              const QString& key, const QString& value);

} // namespace velk
