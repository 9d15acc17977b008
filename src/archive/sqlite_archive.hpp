#pragma once

#include <memory>
#include <string>

#include "archive/archive.hpp"

namespace novarik {

std::unique_ptr<ArchiveStore> OpenSqliteArchive(const std::string& path, ArchiveAccess access);

}  // namespace novarik
