// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>

#include "archive/archive.hpp"

namespace novarik {

// makeFolders: the folders of path that are missing are made (the default location only).
std::unique_ptr<ArchiveStore> OpenSqliteArchive(const std::string& path, ArchiveAccess access,
                                                bool makeFolders);

}  // namespace novarik
