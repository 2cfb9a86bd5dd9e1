#pragma once

#include <QFile>
#include <QString>
#include <filesystem>

namespace velk {

// A Qt path as a std::filesystem path. On Windows it goes through the wide (UTF-16) form,
// so that a profile folder named outside the ANSI code page still opens; elsewhere it is
// the byte form Qt itself uses for file names.
inline std::filesystem::path toNativePath(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace velk
