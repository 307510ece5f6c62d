// What each event code the sub-service reports means, in a few words for the person reading a run.
#pragma once

#include <cstdint>
#include <string>

// "" for a code the sub-service does not report.
std::string eventMeaning(uint32_t code);
// The name of an event's number, as that event's number is meant: a Windows error, a wait result, a registry
// type; "" when the number has no name (or is a command code).
std::string eventNumberName(uint32_t code, uint32_t number);
