// Event codes of vlmide-service.exe, the Windows service that hosts the sub-service: its own failures, reported
// under the same Event Log source "vlmide" as the sub-service's events, with texts of their own in vlstrutl.dll's
// message table (severity, facility 0x435, code 0xF01 on). They are also the service-specific exit codes that
// `sc query` shows when the service stopped for one of them.
#pragma once

#include "vlwin32.h"

constexpr DWORD kServiceEventDllNotLoaded = 0xC4350F01u;     // text: the DLL's full path; number: loader's error
constexpr DWORD kServiceEventNoEntryPoint = 0xC4350F02u;     // text: the DLL's full path; number: last error
constexpr DWORD kServiceEventConfigNotOpened = 0xC4350F03u;  // text: the key's path; number: registry error
constexpr DWORD kServiceEventStartFailed = 0xC4350F04u;      // text: the code; number: its result
constexpr DWORD kServiceEventOtherPublisher = 0xC4350F05u;   // text: the object's name; number: how it was found
constexpr DWORD kServiceEventCommandFailed = 0x84350F06u;    // text: the code; number: its result
constexpr DWORD kServiceEventStopFailed = 0x84350F07u;       // text: the code; number: its result
