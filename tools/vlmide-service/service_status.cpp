#include "entry/sub_service.h"
#include "service_parts.h"

namespace {

// A stop waits for a command already being carried out, then for code 4: its handshake and the worker's end,
// each within the handshake's limit. A pause or a continue waits for a command being carried out and its own.
constexpr DWORD kStopHintMs = 3 * kHandshakeWaitMs + kServiceMarginMs;
constexpr DWORD kPauseHintMs = 2 * kHandshakeWaitMs + kServiceMarginMs;
constexpr DWORD kSettledControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PAUSE_CONTINUE;

enum class Wanted { Nothing, Pause, Continue };

// The status and the controls waiting to be carried out, shared by the control handler (the dispatcher's thread)
// and the service's own thread.
struct ServiceState {
    CRITICAL_SECTION lock;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status = {};
    HANDLE requested = nullptr;  // auto-reset: a control was handed over
    bool stop = false;
    bool pollNow = false;
    Wanted wanted = Wanted::Nothing;
};

ServiceState gService;

bool isPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_PAUSE_PENDING ||
           state == SERVICE_CONTINUE_PENDING;
}

// Under the lock. A stop that is pending is never turned back into another state but STOPPED.
void tellLocked(DWORD state, DWORD waitHintMs, DWORD win32Exit, DWORD specificExit) {
    SERVICE_STATUS& s = gService.status;
    if (s.dwCurrentState == SERVICE_STOP_PENDING && state != SERVICE_STOP_PENDING && state != SERVICE_STOPPED) return;
    if (!isPending(state))
        s.dwCheckPoint = 0;
    else if (s.dwCurrentState != state)
        s.dwCheckPoint = 1;
    else
        s.dwCheckPoint++;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = (state == SERVICE_RUNNING || state == SERVICE_PAUSED) ? kSettledControls : 0;
    s.dwWaitHint = isPending(state) ? waitHintMs : 0;
    s.dwWin32ExitCode = win32Exit;
    s.dwServiceSpecificExitCode = specificExit;
    if (gService.handle) SetServiceStatus(gService.handle, &s);
}

void tell(DWORD state, DWORD waitHintMs, DWORD win32Exit = NO_ERROR, DWORD specificExit = 0) {
    EnterCriticalSection(&gService.lock);
    tellLocked(state, waitHintMs, win32Exit, specificExit);
    LeaveCriticalSection(&gService.lock);
}

// The handler runs on the dispatcher's thread and only hands the control over: the calls into the sub-service
// take up to a handshake's 5000 ms each, and the service manager waits for the handler's answer.
DWORD WINAPI serviceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    EnterCriticalSection(&gService.lock);
    DWORD answer = NO_ERROR;
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            gService.stop = true;
            tellLocked(SERVICE_STOP_PENDING, kStopHintMs, NO_ERROR, 0);
            break;
        case SERVICE_CONTROL_PAUSE:
            gService.wanted = Wanted::Pause;
            tellLocked(SERVICE_PAUSE_PENDING, kPauseHintMs, NO_ERROR, 0);
            break;
        case SERVICE_CONTROL_CONTINUE:
            gService.wanted = Wanted::Continue;
            tellLocked(SERVICE_CONTINUE_PENDING, kPauseHintMs, NO_ERROR, 0);
            break;
        case SERVICE_CONTROL_INTERROGATE:
            // The state as it stands, told again.
            if (gService.handle) SetServiceStatus(gService.handle, &gService.status);
            break;
        case kServiceControlPollNow: gService.pollNow = true; break;
        default: answer = ERROR_CALL_NOT_IMPLEMENTED; break;
    }
    LeaveCriticalSection(&gService.lock);
    if (answer == NO_ERROR && control != SERVICE_CONTROL_INTERROGATE) SetEvent(gService.requested);
    return answer;
}

}  // namespace

DWORD serviceStatusBegin() {
    InitializeCriticalSection(&gService.lock);
    gService.requested = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!gService.requested) return GetLastError();
    gService.handle = RegisterServiceCtrlHandlerExA(kServiceName, serviceControlHandler, nullptr);
    return gService.handle ? 0 : GetLastError();
}

void reportPending(DWORD state, DWORD waitHintMs) { tell(state, waitHintMs); }

void reportSettled(DWORD state) { tell(state, 0); }

void reportStopped(DWORD win32Exit, DWORD specificExit) { tell(SERVICE_STOPPED, 0, win32Exit, specificExit); }

ServiceRequest nextServiceRequest() {
    for (;;) {
        ServiceRequest request = ServiceRequest::None;
        EnterCriticalSection(&gService.lock);
        if (gService.stop) {
            request = ServiceRequest::Stop;
        } else if (gService.wanted != Wanted::Nothing) {
            request = gService.wanted == Wanted::Pause ? ServiceRequest::Pause : ServiceRequest::Continue;
            gService.wanted = Wanted::Nothing;
        } else if (gService.pollNow) {
            request = ServiceRequest::PollNow;
            gService.pollNow = false;
        }
        LeaveCriticalSection(&gService.lock);
        if (request != ServiceRequest::None) return request;
        WaitForSingleObject(gService.requested, INFINITE);
    }
}
