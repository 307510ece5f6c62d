// What --check-capture says of a difference between a replay and its capture, for a person: the value's field
// that differs with both values decoded as the dump shows them ("AtaDisk000.serialNumber: the replay SN000001,
// the capture 9QM1ABCD"), or the key or value only one of them has.
#pragma once

#include <string>
#include <vector>

#include "dataset/captured_data_set.h"

// One line per differing field (or per key or value), each starting with the difference's `when`.
std::vector<std::string> describeCapturedDifference(const CapturedDifference& difference);
