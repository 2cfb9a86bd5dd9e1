// Where the tunnel plugin and the tunnel service meet: the service's name and the layout of
// the data folder they share. Both sides build every name and path from here.
//   <ProgramData>/Velk VPN/
//     staging/staging.json          staged by the plugin (the user's side)
//     config.json                   written by the service only
//     logs/box.log, logs/box.log.1  the engine log and its older generation
#pragma once

#include <filesystem>

namespace velk::tunnel_layout {

using Path = std::filesystem::path;

// The name the service is registered under with the service manager.
inline constexpr const char* kServiceName = "VelkVPNTunnel";

// The service start argument ("<name>=<id>") naming the user who staged the document: the
// user's SID on Windows, the numeric uid on Linux. The service refuses a staged file owned by
// anyone else, so that another member of the staging group cannot swap the document between
// the rename and the service's read.
inline constexpr const char* kStagingOwnerArgument = "-staging-owner";

// The environment variable naming the machine's ProgramData folder (on Linux too, so that the
// code path is one).
inline constexpr const char* kProgramDataVariable = "ProgramData";

// The plugin's fallback when the variable is unusable: the machine's default folder.
#ifdef _WIN32
inline constexpr const wchar_t* kDefaultProgramData = L"C:\\ProgramData";
#else
inline constexpr const char* kDefaultProgramData = "/var/lib";
#endif

inline constexpr const char* kDataFolderName = "Velk VPN";
inline constexpr const char* kStagingFolderName = "staging";
inline constexpr const char* kStagingFileName = "staging.json";
inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kLogFolderName = "logs";
inline constexpr const char* kLogFileName = "box.log";
// Appended to the log's name for the older generation kept at rotation.
inline constexpr const char* kOlderLogSuffix = ".1";

inline Path dataFolder(const Path& programData) {
    return programData / kDataFolderName;
}

// The service's fallback when the variable is unset or empty: relative to its working folder.
inline Path relativeDataFolder() {
    return Path(kDataFolderName);
}

inline Path stagingFolder(const Path& data) {
    return data / kStagingFolderName;
}

inline Path stagingFile(const Path& data) {
    return stagingFolder(data) / kStagingFileName;
}

inline Path configFile(const Path& data) {
    return data / kConfigFileName;
}

inline Path engineLog(const Path& data) {
    return data / kLogFolderName / kLogFileName;
}

// The older generation of a log: the same name with kOlderLogSuffix appended.
inline Path olderGeneration(const Path& log) {
    Path older = log;
    older += kOlderLogSuffix;
    return older;
}

} // namespace velk::tunnel_layout
