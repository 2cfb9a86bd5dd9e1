#pragma once

#include <QString>

namespace velk {

// Version and build number of this build (from CMake; the build number is 0 unless the
// build sets VELK_BUILD_NUMBER).
struct PackageInfo {
    QString version;
    int buildNumber = 0;

    static PackageInfo current() { return {QStringLiteral(VELK_VERSION), VELK_BUILD_NUMBER}; }
};

} // namespace velk
