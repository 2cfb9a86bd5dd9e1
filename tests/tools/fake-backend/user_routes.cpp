/*
 * Builds the JSON answers of the user API and installs them on a FakeBackend. The session answers
 * share one body builder and differ only in the fresh flag and the ready list. serveUserApi
 * scripts one answer for each POST route, and requestsTo picks out what was recorded for one path.
 */
#include "user_routes.h"

#include <nlohmann/json.hpp>

namespace velk::test_support::user_routes {

namespace {

FakeBackend::Response mint(const std::string& vpnUuid, bool fresh,
                           const std::vector<std::string>& ready) {
    const nlohmann::json body{{"vpn_uuid", vpnUuid}, {"fresh", fresh}, {"ready", ready}};
    return FakeBackend::Response::json(body.dump());
}

} // namespace

FakeBackend::Response freshMint(const std::string& vpnUuid, const std::vector<std::string>& ready) {
    return mint(vpnUuid, true, ready);
}

FakeBackend::Response freshMintWithoutReady(const std::string& vpnUuid) {
    // The empty list still writes the key, so the body carries "ready":[] rather than lacking the
    // member.
    return mint(vpnUuid, true, {});
}

FakeBackend::Response knownCredential(const std::string& vpnUuid,
                                      const std::vector<std::string>& ready) {
    return mint(vpnUuid, false, ready);
}

FakeBackend::Response linkToken(const std::string& url) {
    return FakeBackend::Response::json(nlohmann::json{{"url", url}}.dump());
}

FakeBackend::Response fleetStatus(bool synced) {
    return FakeBackend::Response::json(nlohmann::json{{"synced", synced}}.dump());
}

FakeBackend::Response reportStatus(int status) {
    // The body stays parseable JSON for error codes too: reportStatus(503) differs from
    // reportStatus(200) only in its status.
    return FakeBackend::Response::json("{}", status);
}

void serveUserApi(FakeBackend& backend, const Defaults& defaults) {
    backend.script("POST", kPing, {FakeBackend::Response::json("{}")});
    backend.script("POST", kSession, {freshMint(defaults.vpnUuid, defaults.ready)});
    backend.script("POST", kLinkToken, {linkToken(defaults.linkUrl)});
    backend.script("POST", kFleetStatus, {fleetStatus(defaults.synced)});
    for (const std::string& path : {kEntryIpReport, kTransportReport, kCdnFrontReport})
        backend.script("POST", path, {reportStatus(200)});
}

std::vector<FakeBackend::Request> requestsTo(const FakeBackend& backend, const std::string& path) {
    std::vector<FakeBackend::Request> out;
    // The path must match exactly, so /v1/session does not pick up /v1/session/x; no match gives
    // an empty vector.
    for (FakeBackend::Request& r : backend.requests())
        if (r.path == path)
            out.push_back(std::move(r));
    return out;
}

} // namespace velk::test_support::user_routes
