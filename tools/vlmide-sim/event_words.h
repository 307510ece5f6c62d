// What each event code the sub-service reports means, in a few words for the person reading a run.
#pragma once

#include <cstdint>
#include <string>

// "" for a code the sub-service does not report.
std::string eventMeaning(uint32_t code);
// The name of an event's number is eventNumberName (windows_words.h), which vlstrutl.dll uses too.
