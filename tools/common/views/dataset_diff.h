// What changed between two readings of the data set, one line per change for a person: a field with its old and
// new value as words, a value added or removed, the data set appearing or going.
#pragma once

#include <string>
#include <vector>

#include "dataset/dataset_decode.h"

// "AtaDisk002.wearStatus: 4 95% or more used -> 5 98% or more used", "AtaDisk007: added (ST3500320NS 9QM1EFGH)",
// "AtaDisk006: removed", in key and name order.
std::vector<std::string> dataSetChanges(const DecodedDataSet& before, const DecodedDataSet& after);
