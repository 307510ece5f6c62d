// The names of the Windows numbers an operator meets in the tools' output and in the sub-service's events
// (ERROR_FILE_NOT_FOUND beside 2, WAIT_TIMEOUT beside 258), so that a result reads without a look-up. A number
// without a name here stays a number. vlstrutl.dll is built with this file too: its events and the tools name a
// number alike.
#pragma once

#include <cstdint>
#include <string>

// A Windows error (a registry function's result, GetLastError, a step's result); nullptr when not listed.
const char* windowsErrorName(uint32_t error);
// WaitForSingleObject's result: WAIT_OBJECT_0, WAIT_ABANDONED_0, WAIT_TIMEOUT, WAIT_FAILED; nullptr otherwise.
const char* waitResultName(uint32_t wait);
// A registry value type: REG_SZ, REG_DWORD...; nullptr for a type without a name.
const char* registryTypeWord(uint32_t type);
// The name of the number an event of the sub-service carries, as that event's number is meant: a Windows error,
// a wait result, a registry type; nullptr when it has no name or is no such number (a command code). vlstrutl.dll
// puts it in the event as its third insertion string.
const char* eventNumberName(uint32_t code, uint32_t number);
// What an event code of the sub-service means, in a few words ("\"Timeout\" is not a REG_DWORD"); nullptr for a
// code it does not report. The tools show it beside a result, and vlmide-service.exe puts it in its events.
const char* eventCodeMeaning(uint32_t code);
// "2 ERROR_FILE_NOT_FOUND", or "1234" when the number has no name.
std::string windowsErrorText(uint32_t error);
std::string waitResultText(uint32_t wait);
