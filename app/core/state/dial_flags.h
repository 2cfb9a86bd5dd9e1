#pragma once

namespace velk {

// Two facts about this process's relation to the running tunnel. The connection
// controller owns and sets them; the connect log's export reads them.
struct DialFlags {
    // Set when this process starts a connect; never cleared.
    bool dialedThisProcess = false;
    // Set when the native side reports "connected" before this process ever dialled.
    bool adoptedLiveTunnel = false;
};

} // namespace velk
