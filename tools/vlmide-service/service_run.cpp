#include "entry/sub_service.h"
#include "platform/service_event_codes.h"
#include "service_parts.h"

namespace {

typedef DWORD (*SubServiceEntry)(WORD code, void* parameter);

// The start's pending reports: the look for another publisher and the load; code 1 (the inventory, its first
// refresh and the handshake of the worker's first command); code 2 (a handshake, its refresh inside it).
constexpr DWORD kLoadHintMs = kPublisherGraceMs + kServiceMarginMs;
constexpr DWORD kStartHintMs = kServiceInventoryAllowanceMs + kHandshakeWaitMs + kServiceMarginMs;
constexpr DWORD kCommandHintMs = kHandshakeWaitMs + kServiceMarginMs;
// Code 4: its handshake, then the worker's end within what is left of it, or its termination.
constexpr DWORD kStopCallHintMs = 2 * kHandshakeWaitMs + kServiceMarginMs;
// The DLL's load-time imports (vlstrutl.dll, VLMMDISK.dll) are looked up beside it and in System32 only, never in
// the current folder or along PATH (docs/windows.md).
constexpr DWORD kSubServiceLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

std::string programFolder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) return std::string();
    std::string text(path, length);
    size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

const char* controlCodeText(WORD code) {
    switch (code) {
        case kControlStart: return "1 (start)";
        case kControlStartPolling: return "2 (start polling)";
        case kControlStopPolling: return "3 (stop polling)";
        case kControlStop: return "4 (stop)";
        case kControlPollNow: return "5 (poll now)";
        default: return "-";
    }
}

// A command whose result is not 0 costs that command only: a worker that answered after the handshake's 5000 ms
// (258) answers the next one normally, so the service goes on, and says so.
void carryOut(SubServiceEntry control, WORD code) {
    DWORD result = control(code, nullptr);
    if (result != 0)
        reportServiceEvent(kServiceEventCommandFailed, controlCodeText(code), result, subServiceResultMeaning(result));
}

void stopFor(DWORD event, const std::string& text, DWORD number, const std::string& meaning, DWORD win32Exit,
             DWORD specificExit) {
    reportServiceEvent(event, text.c_str(), number, meaning);
    reportStopped(win32Exit, specificExit);
}

}  // namespace

void runServiceSession(const ServiceHooks* hooks) {
    reportPending(SERVICE_START_PENDING, kLoadHintMs);
    std::string object;
    DWORD found = 0;
    if (otherPublisherFound(kPublisherGraceMs, &object, &found)) {
        // Nothing of the sub-service is loaded or started: the data set stays the other publisher's.
        stopFor(kServiceEventOtherPublisher, object, found, windowsErrorMeaning(found), ERROR_SERVICE_SPECIFIC_ERROR,
                kServiceEventOtherPublisher);
        return;
    }

    const std::string path = programFolder() + "vlmide.dll";
    HMODULE dll = LoadLibraryExA(path.c_str(), nullptr, kSubServiceLoadFlags);
    if (!dll) {
        DWORD error = GetLastError();
        stopFor(kServiceEventDllNotLoaded, path, error, windowsErrorMeaning(error), error, 0);
        return;
    }
    if (hooks && hooks->afterLoad) {
        std::string message;
        if (DWORD error = hooks->afterLoad(dll, &message); error != 0) {
            stopFor(kServiceEventDllNotLoaded, message, error, windowsErrorMeaning(error), error, 0);
            return;
        }
    }
    auto control = reinterpret_cast<SubServiceEntry>(reinterpret_cast<void*>(GetProcAddress(dll, "SubServiceControl")));
    if (!control) {
        DWORD error = GetLastError();
        stopFor(kServiceEventNoEntryPoint, path, error, windowsErrorMeaning(error),
                error ? error : ERROR_PROC_NOT_FOUND, 0);
        return;
    }

    HKEY parameters = nullptr;
    LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceParametersPath, 0, KEY_READ, &parameters);
    if (opened != ERROR_SUCCESS) {
        stopFor(kServiceEventConfigNotOpened, std::string("HKLM\\") + kServiceParametersPath, opened,
                windowsErrorMeaning(opened), opened, 0);
        return;
    }
    reportPending(SERVICE_START_PENDING, kStartHintMs);
    // The sub-service reads the key during this call only, and neither closes nor keeps it.
    DWORD result = control(kControlStart, &parameters);
    RegCloseKey(parameters);
    if (result != 0) {
        // The sub-service has reported the failure itself; a start whose first command was not acknowledged has
        // already stopped its worker. Nothing is left to stop.
        stopFor(kServiceEventStartFailed, controlCodeText(kControlStart), result, subServiceResultMeaning(result),
                ERROR_SERVICE_SPECIFIC_ERROR, result);
        return;
    }
    reportPending(SERVICE_START_PENDING, kCommandHintMs);
    carryOut(control, kControlStartPolling);
    reportSettled(SERVICE_RUNNING);

    for (;;) {
        switch (nextServiceRequest()) {
            case ServiceRequest::Stop: {
                reportPending(SERVICE_STOP_PENDING, kStopCallHintMs);
                result = control(kControlStop, nullptr);
                // Told only once the call has returned: the worker has acknowledged and ended, or was terminated.
                if (result == 0) {
                    reportStopped(NO_ERROR, 0);
                } else {
                    stopFor(kServiceEventStopFailed, controlCodeText(kControlStop), result,
                            subServiceResultMeaning(result), ERROR_SERVICE_SPECIFIC_ERROR, result);
                }
                return;
            }
            case ServiceRequest::Pause:
                reportPending(SERVICE_PAUSE_PENDING, kCommandHintMs);
                carryOut(control, kControlStopPolling);
                reportSettled(SERVICE_PAUSED);
                break;
            case ServiceRequest::Continue:
                reportPending(SERVICE_CONTINUE_PENDING, kCommandHintMs);
                carryOut(control, kControlStartPolling);
                reportSettled(SERVICE_RUNNING);
                break;
            case ServiceRequest::PollNow: carryOut(control, kControlPollNow); break;
            case ServiceRequest::None: break;
        }
    }
}
