// Event codes reported to the agent through VlmMgmtReportError. They are also the results of the operations that
// detect them, so the agent's log and the host's result name the same failure.
#pragma once

#include "vlwin32.h"

constexpr DWORD kEventSystemKeyNotOpened = 0x84350E01u;   // HKLM\SYSTEM cannot be opened; number: registry error
constexpr DWORD kEventKeyNotCreated = 0x84350E02u;        // text: key path; number: registry error
constexpr DWORD kEventKeyNotOpened = 0x84350E03u;         // text: "VLMIDE", a key path, or none
constexpr DWORD kEventTimeoutNotRead = 0x84350E04u;       // text: "Timeout"; number: registry error
constexpr DWORD kEventTimeoutWrongType = 0x84350E05u;     // text: "Timeout"; number: the type found
constexpr DWORD kEventEventNotCreated = 0x84350E06u;      // text: none or the event name; number: last error
constexpr DWORD kEventCommandNotSignalled = 0x84350E08u;  // number: last error
constexpr DWORD kEventMutexNotCreated = 0x84350E09u;      // text: mutex name; number: last error
constexpr DWORD kEventThreadNotCreated = 0x84350E0Bu;     // number: last error
constexpr DWORD kEventExitFailed = 0x84350E0Cu;           // number: handshake result
constexpr DWORD kEventMutexNotObtained = 0x84350E0Du;     // text: mutex name; number: wait result
constexpr DWORD kEventWaitUnexpected = 0x84350E0Eu;       // number: wait result
constexpr DWORD kEventNoAcknowledge = 0x84350E0Fu;        // number: wait result
constexpr DWORD kEventUnknownCommand = 0x84350E10u;       // number: the command code

// Results that are not Windows errors.
constexpr DWORD kResultNotApplicable = 0xFFFFFFFFu;  // not applicable, not found, no answer, wrong kind
