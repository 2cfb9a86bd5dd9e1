#pragma once

#include "fake_backend.h"

#include <string>
#include <vector>

namespace velk::test_support {

// The user API and the report routes of the backend, for fake-backend: canned answers
// that a test or the demo installs, and helpers to read the recorded requests.
namespace user_routes {

inline const std::string kPing = "/v1/user/ping";
inline const std::string kSession = "/v1/session";
inline const std::string kLinkToken = "/v1/tg/link-token";
inline const std::string kFleetStatus = "/v1/user/fleet-status";
inline const std::string kEntryIpReport = "/v1/entry-ip/report";
inline const std::string kTransportReport = "/v1/transport/report";
inline const std::string kCdnFrontReport = "/v1/cdn-front/report";

// Session answers: a fresh mint with the transports it is ready on, a fresh mint not yet
// announced anywhere, and a known (or re-keyed) credential.
FakeBackend::Response freshMint(const std::string& vpnUuid, const std::vector<std::string>& ready);
FakeBackend::Response freshMintWithoutReady(const std::string& vpnUuid);
FakeBackend::Response knownCredential(const std::string& vpnUuid,
                                      const std::vector<std::string>& ready = {});

FakeBackend::Response linkToken(const std::string& url);
FakeBackend::Response fleetStatus(bool synced);
// A report answer with just a status (and an empty JSON object as body).
FakeBackend::Response reportStatus(int status);

struct Defaults {
    std::string vpnUuid = "6b1f6a52-2d0e-4c64-9b4e-3f1b3c2a9d10";
    std::vector<std::string> ready = {"reality", "xhttp"};
    std::string linkUrl = "https://t.me/velkvpn_support_bot?start=demo";
    bool synced = true;
};

// Installs every route with a plain success answer (a fresh mint for the session).
void serveUserApi(FakeBackend& backend, const Defaults& defaults = {});

// The recorded requests to one path, in arrival order.
std::vector<FakeBackend::Request> requestsTo(const FakeBackend& backend, const std::string& path);

} // namespace user_routes
} // namespace velk::test_support
