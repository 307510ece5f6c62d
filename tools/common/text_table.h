// Plain text tables for a terminal: a heading row, a rule, and left-aligned columns as wide as their widest cell.
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct TextTable {
    std::vector<std::string> headings;
    std::vector<std::vector<std::string>> rows = {};
};

void printTextTable(std::ostream& out, const TextTable& table, const std::string& indent);
