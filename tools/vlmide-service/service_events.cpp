#include <cstdio>

#include "platform/service_event_codes.h"
#include "platform/windows_words.h"
#include "service_parts.h"

namespace {

// The sub-service's source: its message file, vlstrutl.dll, holds the service's texts too (install.cmd registers it).
constexpr char kServiceEventSource[] = "vlmide";

WORD serviceEventType(DWORD code) {
    switch (code >> 30) {
        case 3: return EVENTLOG_ERROR_TYPE;
        case 2: return EVENTLOG_WARNING_TYPE;
        default: return EVENTLOG_INFORMATION_TYPE;
    }
}

}  // namespace

std::string serviceNumberText(DWORD number) {
    char text[16];
    // Windows errors and wait results read in decimal, as the sub-service's events give them; event codes and
    // other large results in hex, as the documentation names them.
    if (number <= 0xFFFFu || number == WAIT_FAILED)
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
    else
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(number));
    return text;
}

std::string windowsErrorMeaning(DWORD error) {
    const char* name = windowsErrorName(error);
    return name ? name : "-";
}

std::string subServiceResultMeaning(DWORD result) {
    if (const char* meaning = eventCodeMeaning(result)) return meaning;
    if (result == WAIT_TIMEOUT) return "WAIT_TIMEOUT: the worker did not acknowledge within 5000 ms";
    if (result == WAIT_FAILED) return "WAIT_FAILED";
    return windowsErrorMeaning(result);
}

void reportServiceEvent(DWORD code, const char* text, DWORD number, const std::string& meaning) {
    HANDLE source = RegisterEventSourceA(nullptr, kServiceEventSource);
    if (!source) return;
    const std::string numberText = serviceNumberText(number);
    const char* strings[3] = {text ? text : "-", numberText.c_str(), meaning.empty() ? "-" : meaning.c_str()};
    ReportEventA(source, serviceEventType(code), 0, code, nullptr, 3, 0, strings, nullptr);
    DeregisterEventSource(source);
}
