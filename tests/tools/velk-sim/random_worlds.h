#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velk::sim {

// A random world and timeline from a seed: a few servers and transports, censor rules that
// come and go, network changes, suspensions, outages, crashes, restarts and traffic; every
// rule ends before the quiet window in which the client must end proven.
nlohmann::json randomScenario(unsigned seed);
// The class of world a seed draws: "classic" (rules that come and go, then a quiet window),
// "many-servers", "silent-race", "udp-later" or "fronts" (rules that stay, one path open).
const char* randomWorldClass(unsigned seed);

// One run of a random world: the violations of its invariants (the liveness rule included)
// and its figures (class, first proof, time to a working path once the world settled).
struct RandomRun {
    std::vector<std::string> findings;
    nlohmann::json figures;
};
RandomRun runRandomWorld(const nlohmann::json& scenario);
std::vector<std::string> randomFindings(const nlohmann::json& scenario);

// The smallest timeline (entries removed one at a time) that still shows a finding.
nlohmann::json minimise(nlohmann::json scenario);

// The quiet window a random world ends with: the longest wait of the dead-end schedule,
// then a dial with its retries and the probes' proof.
inline constexpr double kQuietWindowS = 1'800 + 240;

} // namespace velk::sim
