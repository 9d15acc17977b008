// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>

#include "archive/archive.hpp"

namespace novarik {

// conninfo: a libpq URI or connection string; its password, if any, is refused.
std::unique_ptr<ArchiveStore> OpenPostgresArchive(const std::string& conninfo,
                                                  ArchiveAccess access);

}  // namespace novarik
