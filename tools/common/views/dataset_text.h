// The published data set for a person: the header, then one table per record type, each code as its number and
// its word; then whatever could not be decoded or is not as the layouts say, so that nothing is hidden.
#pragma once

#include <ostream>
#include <string>

#include "dataset/dataset_decode.h"

// The line under a text view's title that names where its words (condition against status, rollup, phy, CSMI,
// XIDE) are explained.
constexpr char kWordsLine[] = "  words: docs/tools.md, Words of the output\n";

void printDataSetText(std::ostream& out, const DecodedDataSet& set);
// One field as a table cell: "2 ok", "9 unknown", "unknown" for an all-ones reading, "TEXT (no terminator)".
std::string fieldCell(const DecodedField& field);
