// Plain text tables for a terminal: a heading row, a rule, and left-aligned columns as wide as their widest cell.
// A table wider than kTextTableColumns is split into tables that fit, each starting with the first column (a cell
// wider than the limit alone still shows whole).
#pragma once

#include <ostream>
#include <string>
#include <vector>

constexpr size_t kTextTableColumns = 120;

struct TextTable {
    std::vector<std::string> headings;
    std::vector<std::vector<std::string>> rows = {};
};

void printTextTable(std::ostream& out, const TextTable& table, const std::string& indent);
