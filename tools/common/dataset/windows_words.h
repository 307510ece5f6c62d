// The names of the Windows numbers an operator meets in the tools' output (ERROR_FILE_NOT_FOUND beside 2,
// WAIT_TIMEOUT beside 258), so that a result reads without a look-up. A number without a name here stays a number.
#pragma once

#include <cstdint>
#include <string>

// A Windows error (a registry function's result, GetLastError, a step's result); nullptr when not listed.
const char* windowsErrorName(uint32_t error);
// WaitForSingleObject's result: WAIT_OBJECT_0, WAIT_ABANDONED_0, WAIT_TIMEOUT, WAIT_FAILED; nullptr otherwise.
const char* waitResultName(uint32_t wait);
// "2 ERROR_FILE_NOT_FOUND", or "1234" when the number has no name.
std::string windowsErrorText(uint32_t error);
std::string waitResultText(uint32_t wait);
