// The parts of vlmide-service.exe and what they share.
#pragma once

#include <string>

#include "service.h"

// ---- service_events.cpp: the service's own events.

// Reports one of the service's events (service_event_codes.h) under the source "vlmide", with the three strings
// the sub-service's events carry: the text ("-" for none), the number, and what the number means.
void reportServiceEvent(DWORD code, const char* text, DWORD number, const std::string& meaning);
// A number as the events show it: decimal for a Windows error or wait result, hex for an event code.
std::string serviceNumberText(DWORD number);
// What a result of SubServiceControl means: an event code's words, WAIT_TIMEOUT's meaning, a Windows error's name.
std::string subServiceResultMeaning(DWORD result);
// A Windows error's name, "-" when it has none.
std::string windowsErrorMeaning(DWORD error);

// ---- service_status.cpp: what the service manager is told, and the controls it hands the service.

// Wait hints: every pending state covers the calls it waits for. A handshake waits up to 5000 ms for the worker
// (the sub-service's own limit); the start's first call also takes the inventory and its first refresh, on the
// calling thread, before its handshake.
constexpr DWORD kServiceMarginMs = 2000;
constexpr DWORD kServiceInventoryAllowanceMs = 30000;
// The check for another publisher waits this long for an object that a reader of the data set holds open.
constexpr DWORD kPublisherGraceMs = 2000;

enum class ServiceRequest { None, Stop, Pause, Continue, PollNow };

// Registers the control handler; 0 or the last error.
DWORD serviceStatusBegin();
// A pending state (START_PENDING, STOP_PENDING, ...) with the next checkpoint and its wait hint, or a settled one
// (RUNNING, PAUSED) with the controls it accepts. Once a stop is pending, only STOP_PENDING and STOPPED are told.
void reportPending(DWORD state, DWORD waitHintMs);
void reportSettled(DWORD state);
// SERVICE_STOPPED with its exit codes: win32 (ERROR_SERVICE_SPECIFIC_ERROR for a service-specific one).
void reportStopped(DWORD win32Exit, DWORD specificExit);
// The next control to carry out, waiting for one; a stop comes before everything else.
ServiceRequest nextServiceRequest();

// ---- service_run.cpp: the sub-service under the service.

// Runs the sub-service from start to stop; reports SERVICE_STOPPED itself.
void runServiceSession(const ServiceHooks* hooks);

// ---- publisher_check.cpp: one publisher at a time.

// Whether another process's worker already publishes: its data-set mutex or collect event exists (under the
// Global\ name or the bare one). A reader of the data set may hold one open for a moment after its worker ended,
// so an object found is looked up again for up to graceMs before it counts. *object gets the name found and
// *openResult 0 when it opened, or the error that says it exists (access denied, another kind of object).
bool otherPublisherFound(DWORD graceMs, std::string* object, DWORD* openResult);
