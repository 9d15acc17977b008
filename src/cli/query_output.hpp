// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Prints the archive's answers: aligned columns for a terminal, or CSV and JSON Lines in the
// export's conventions.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "export/pass_export.hpp"
#include "query/query_rows.hpp"

namespace novarik {

enum class QueryFormat { Table, Csv, Jsonl };

class QueryPrinter {
  public:
    QueryPrinter(QueryFormat format, std::span<const ExportColumn> columns, std::FILE* out);
    void Row(std::span<const ExportCell> cells);
    // Prints what is still held back (the table's first rows); false when writing failed,
    // with the reason in Error().
    bool Finish();
    int Error() const { return error_; }

  private:
    void PrintTableRows();
    void Put(const std::string& text);

    QueryFormat format_;
    std::span<const ExportColumn> columns_;
    std::FILE* out_;
    TableWriter writer_;
    std::string line_;
    std::vector<std::vector<std::string>> held_;  // table rows until the widths are known
    std::vector<std::size_t> widths_;
    bool widthsFixed_ = false;
    int error_ = 0;  // errno of the first write that failed
};

}  // namespace novarik
