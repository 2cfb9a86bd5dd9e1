// The configuration cache: never stored in the clear, and the saved placement read back
// only as a two-letter country.
#include "core/async/fake_scheduler.h"
#include "core/model/preference_keys.h"
#include "core/platform/preferences_store.h"
#include "core/remote_config/remote_config_cache.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// A null protection makes save() store nothing, rather than fall back to writing the document in
// the clear. The key therefore stays absent from the preferences, and load() answers nullopt
// instead of an empty document.
TEST(RemoteConfigCache, WithoutProtectionNothingIsCached) {
    FakeScheduler scheduler;
    MemoryPreferences preferences;
    RemoteConfigCache cache({
        .scheduler = scheduler,
        .preferences = &preferences,
        .protection = nullptr,
    });
    cache.save("{\"secret\": \"x\"}");
    EXPECT_FALSE(preferences.contains(prefkeys::kRemoteConfigCache));
    EXPECT_EQ(cache.load(), std::nullopt);
}

TEST(RemoteConfigCache, SavedPlacementReadsBackOnlyAsATwoLetterCountry) {
    FakeScheduler scheduler;
    MemoryPreferences preferences;
    RemoteConfigCache cache({
        .scheduler = scheduler,
        .preferences = &preferences,
        .protection = nullptr,
    });
    EXPECT_EQ(cache.savedPlacedCountry(), std::nullopt);
    // The cases run in turn over one cache, so a value that is no country must also hide the one
    // before it: "deu" has to read as nothing although nl was readable just before. Blanks and
    // capitals are forgiven.
    const std::vector<std::pair<const char*, std::optional<QString>>> cases{
        {"de", "de"},         {" NL ", "nl"},     {"deu", std::nullopt},
        {"d1", std::nullopt}, {"", std::nullopt}, {"ÉS", std::nullopt},
    };
    for (const auto& [saved, read] : cases) {
        cache.savePlacedCountry(saved);
        EXPECT_EQ(cache.savedPlacedCountry(), read) << saved;
    }
}

} // namespace
} // namespace velk
