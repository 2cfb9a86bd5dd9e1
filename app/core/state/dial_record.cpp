#include "core/state/dial_record.h"

namespace velk {

void DialRecord::beginDial() {
    _dialedNode.clear();
    _dialedEntryIp.clear();
    _dialedEntryNode.clear();
    _dialedTransport.clear();
    _dialedTransportEndpoint.clear();
    _pinnedDial = false;
    _chainPick.clear();
    _leadKey.clear();
    _probingNarrowed = false;
    _dialedCdnHost.reset();
    _dialedCdnKey.reset();
    _dialedRouteIps.clear();
}

void DialRecord::credentialReplaced() {
    _credentialSuspended = false;
    _credentialDialsWithoutTraffic = 0;
}

} // namespace velk
