#include "views/text_table.h"

#include <algorithm>

namespace {

void printColumns(std::ostream& out, const TextTable& table, const std::vector<size_t>& widths,
                  const std::vector<size_t>& columns, const std::string& indent) {
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text = indent;
        for (size_t i = 0; i < columns.size(); ++i) {
            size_t c = columns[i];
            std::string cell = c < cells.size() ? cells[c] : "";
            text += cell;
            if (i + 1 < columns.size()) text += std::string(widths[c] - cell.size() + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << "\n";
    };
    line(table.headings);
    std::vector<std::string> rule;
    for (size_t w : widths) rule.push_back(std::string(w, '-'));
    line(rule);
    for (const auto& row : table.rows) line(row);
}

}  // namespace

void printTextTable(std::ostream& out, const TextTable& table, const std::string& indent) {
    std::vector<size_t> widths(table.headings.size(), 0);
    for (size_t c = 0; c < table.headings.size(); ++c) widths[c] = table.headings[c].size();
    for (const auto& row : table.rows)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    // A table wider than a terminal's 120 columns is split into tables of as many columns as fit, each led by the
    // first column, which names the row.
    std::vector<std::vector<size_t>> parts;
    std::vector<size_t> part;
    size_t used = indent.size();
    for (size_t c = 0; c < widths.size(); ++c) {
        size_t width = widths[c] + (part.empty() ? 0 : 2);
        if (!part.empty() && part.size() > 1 && used + width > kTextTableColumns) {
            parts.push_back(part);
            part = {0};
            used = indent.size() + widths[0];
            width = widths[c] + 2;
        }
        part.push_back(c);
        used += width;
    }
    if (!part.empty()) parts.push_back(part);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out << "\n";
        printColumns(out, table, widths, parts[i], indent);
    }
}
