#include "event_words.h"

#include "dataset/registry_tree.h"
#include "platform/windows_words.h"
#include "platform/event_codes.h"

std::string eventMeaning(uint32_t code) {
    const char* meaning = eventCodeMeaning(code);
    return meaning ? meaning : "";
}
