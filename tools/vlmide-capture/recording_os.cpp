#include "recording_os.h"

#include <atomic>
#include <cstring>
#include <map>

#include "capture_allow_list.h"
#include "capture_redaction.h"
#include "machine/machine.h"

namespace {

std::atomic<CaptureLog*> gLog{nullptr};
std::atomic<const Vlw32OsCalls*> gNext{nullptr};
std::atomic<const CaptureLibraryCalls*> gLibrary{nullptr};
std::atomic<CaptureRedaction*> gRedaction{nullptr};
std::mutex gRedactionLock;

// The reply's serials replaced in the record and in the caller's buffers alike.
void redact(CaptureExchange& exchange, const void* in, DWORD inLength, void* out, DWORD outLength) {
    CaptureRedaction* redaction = gRedaction.load();
    if (!redaction) return;
    {
        std::lock_guard<std::mutex> guard(gRedactionLock);
        captureRedactExchange(*redaction, exchange);
    }
    capturePlayReply(exchange.call, exchange.code, in, inLength, out, outLength, exchange.reply);
}

// The device handles the sub-service opened while it was captured, by value, with their upper-case path.
std::mutex gHandlesLock;
std::map<uintptr_t, std::string> gHandles;

std::string upperPath(const char* path) {
    std::string text(path);
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

bool devicePath(HANDLE handle, std::string* path) {
    std::lock_guard<std::mutex> guard(gHandlesLock);
    auto found = gHandles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == gHandles.end()) return false;
    *path = found->second;
    return true;
}

void refuse(CaptureLog* log, const std::string& path, CaptureCall call, DWORD code, const std::string& what) {
    std::lock_guard<std::mutex> guard(log->lock);
    for (CaptureRefusal& r : log->refused) {
        if (r.path == path && r.call == call && r.code == code && r.what == what) {
            r.times++;
            return;
        }
    }
    log->refused.push_back(CaptureRefusal{path, call, code, what, 1});
}

void countAllowed(CaptureLog* log, const CaptureAllowed* row) {
    if (!log || !row) return;
    std::lock_guard<std::mutex> guard(log->lock);
    log->allowedKinds[row->kind]++;
}

// Keeps an exchange, or counts it again when the same request got the same answer the last time it was sent.
void keep(CaptureLog* log, const std::string& path, CaptureExchange exchange) {
    std::lock_guard<std::mutex> guard(log->lock);
    log->requestCount++;
    log->replyBytes += exchange.reply.size();
    CaptureDevice& device = log->devices[path];
    for (auto e = device.requests.rbegin(); e != device.requests.rend(); ++e) {
        if (e->call != exchange.call || e->code != exchange.code || e->in != exchange.in ||
            e->outLength != exchange.outLength)
            continue;
        if (e->reply == exchange.reply && e->returned == exchange.returned && e->result == exchange.result &&
            e->lastError == exchange.lastError) {
            e->times++;
            return;
        }
        break;
    }
    device.requests.push_back(std::move(exchange));
}

// A handle the capture did not see opened: named as such in the refusals.
constexpr char kUnknownHandle[] = "a handle the capture did not open";
// What a refused open fails with.
constexpr DWORD kOpenRefusalError = ERROR_ACCESS_DENIED;

HANDLE WINAPI RecordCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
    CaptureLog* log = gLog.load();
    std::string refusal;
    // Every path, in every spelling, meets the same filter: nothing but the two device paths reaches an open.
    if (!captureOpenAllowed(path, disposition, flags, templateFile, &refusal)) {
        if (log) refuse(log, path ? path : "", CaptureCall::CreateFileA, 0, refusal);
        SetLastError(kOpenRefusalError);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = gNext.load()->createFileA(path, access, share, attributes, disposition, flags, templateFile);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    std::string key = upperPath(path);
    if (handle != INVALID_HANDLE_VALUE) {
        std::lock_guard<std::mutex> guard(gHandlesLock);
        gHandles[reinterpret_cast<uintptr_t>(handle)] = key;
    }
    // A path with no device behind it is what every path of a capture's replay answers anyway.
    if (!log || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        if (error) SetLastError(error);
        return handle;
    }
    {
        std::lock_guard<std::mutex> guard(log->lock);
        CaptureDevice& device = log->devices[key];
        if (device.opens++ == 0) {
            device.path = path;
            device.openError = error;
        }
    }
    if (error) SetLastError(error);
    return handle;
}

BOOL WINAPI RecordDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                                  LPDWORD returned, LPOVERLAPPED overlapped) {
    CaptureLog* log = gLog.load();
    std::string path, refusal;
    bool known = devicePath(handle, &path);
    const CaptureAllowed* row = nullptr;
    if (!known ||
        !captureRequestAllowed(CaptureCall::DeviceIoControl, code, in, inLength, outLength, &refusal, &row)) {
        if (!known) {
            path = kUnknownHandle;
            refusal = captureCodeName(code) + " on " + kUnknownHandle;
        }
        if (log) refuse(log, path, CaptureCall::DeviceIoControl, code, refusal);
        if (returned) *returned = 0;
        SetLastError(kCaptureRefusalError);
        return FALSE;
    }
    countAllowed(log, row);
    CaptureExchange exchange;
    exchange.code = code;
    exchange.in = captureRequestBytes(CaptureCall::DeviceIoControl, code, in, inLength);
    exchange.outLength = outLength;
    DWORD bytes = 0;
    BOOL ok = gNext.load()->deviceIoControl(handle, code, in, inLength, out, outLength, &bytes, overlapped);
    DWORD error = ok ? 0 : GetLastError();
    exchange.reply = captureReplyBytes(CaptureCall::DeviceIoControl, code, in, inLength, out, outLength);
    exchange.returned = bytes;
    exchange.result = ok ? 1 : 0;
    exchange.lastError = error;
    redact(exchange, in, inLength, out, outLength);
    if (log) keep(log, path, std::move(exchange));
    if (returned) *returned = bytes;
    if (!ok) SetLastError(error);
    return ok;
}

BOOL WINAPI RecordCloseHandle(HANDLE handle) {
    {
        std::lock_guard<std::mutex> guard(gHandlesLock);
        gHandles.erase(reinterpret_cast<uintptr_t>(handle));
    }
    return gNext.load()->closeHandle(handle);
}

NTSTATUS NTAPI RecordNtDeviceIoControlFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                           PIO_STATUS_BLOCK status, ULONG code, PVOID in, ULONG inLength, PVOID out,
                                           ULONG outLength) {
    CaptureLog* log = gLog.load();
    std::string path, refusal;
    bool known = devicePath(handle, &path);
    const CaptureAllowed* row = nullptr;
    if (!known ||
        !captureRequestAllowed(CaptureCall::NtDeviceIoControlFile, code, in, inLength, outLength, &refusal, &row)) {
        if (!known) {
            path = kUnknownHandle;
            refusal = captureCodeName(code) + " on " + kUnknownHandle;
        }
        if (log) refuse(log, path, CaptureCall::NtDeviceIoControlFile, code, refusal);
        if (status) {
            status->Status = STATUS_INVALID_DEVICE_REQUEST;
            status->Information = 0;
        }
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    countAllowed(log, row);
    CaptureExchange exchange;
    exchange.call = CaptureCall::NtDeviceIoControlFile;
    exchange.code = code;
    exchange.in = captureRequestBytes(exchange.call, code, in, inLength);
    exchange.outLength = outLength;
    IO_STATUS_BLOCK block = {};
    // The sub-service sends without an event or APC and waits for nothing: the call completes before it returns.
    NTSTATUS result =
        gNext.load()->ntDeviceIoControlFile(handle, event, apc, apcContext, &block, code, in, inLength, out, outLength);
    exchange.reply = captureReplyBytes(exchange.call, code, in, inLength, out, outLength);
    exchange.returned = block.Information;
    exchange.result = static_cast<uint32_t>(result);
    redact(exchange, in, inLength, out, outLength);
    if (log) keep(log, path, std::move(exchange));
    if (status) *status = block;
    return result;
}

DWORD WINAPI RecordGetVersion(void) {
    DWORD version = gNext.load()->getVersion();
    if (CaptureLog* log = gLog.load()) {
        std::lock_guard<std::mutex> guard(log->lock);
        log->version = version;
    }
    return version;
}

const Vlw32OsCalls kRecordingCalls = {RecordCreateFileA, RecordDeviceIoControl, RecordCloseHandle,
                                      RecordNtDeviceIoControlFile, RecordGetVersion};

}  // namespace

void captureBegin(CaptureLog* log, const Vlw32OsCalls* next, const CaptureLibraryCalls* library) {
    if (next) gNext.store(next);
    if (library) gLibrary.store(library);
    gLog.store(log);
}

void captureEnd() { gLog.store(nullptr); }

void captureRedactReplies(CaptureRedaction* redaction) { gRedaction.store(redaction); }

const Vlw32OsCalls* captureOsCalls() { return &kRecordingCalls; }

extern "C" DWORD CaptureReadPhysMem(DWORD address, DWORD length, void* buffer) {
    const CaptureLibraryCalls* library = gLibrary.load();
    if (!library || !library->readPhysMem) return ERROR_INVALID_FUNCTION;
    std::string refusal;
    if (!captureMemoryReadAllowed(address, length, &refusal)) {
        if (CaptureLog* log = gLog.load()) refuse(log, "physical memory", CaptureCall::ReadPhysMem, address, refusal);
        return kCaptureRefusalError;
    }
    DWORD result = library->readPhysMem(address, length, buffer);
    if (result == 0 && buffer) {
        if (CaptureRedaction* redaction = gRedaction.load()) {
            std::lock_guard<std::mutex> guard(gRedactionLock);
            captureRedactMemory(*redaction, address, static_cast<uint8_t*>(buffer), length);
        }
    }
    if (CaptureLog* log = gLog.load()) {
        std::lock_guard<std::mutex> guard(log->lock);
        if (result == 0 && buffer) {
            const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
            std::vector<uint8_t>& kept = log->memory[address];
            // A longer read at the same address replaces a shorter one; both are the same memory.
            if (kept.size() < length) kept.assign(bytes, bytes + length);
        } else if (result != 0 && !log->memory.count(address)) {
            log->memoryErrors[address] = result;
        }
    }
    return result;
}

extern "C" DWORD CaptureGetPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot) {
    const CaptureLibraryCalls* library = gLibrary.load();
    if (!library || !library->getPciIdeSlot) return ERROR_INVALID_FUNCTION;
    // The library leaves the field alone for a function it does not find: its result, or the field changing,
    // tells that it found one.
    DWORD before = slot ? *slot : 0;
    DWORD result = library->getPciIdeSlot(bus, device, function, slot);
    if (CaptureLog* log = gLog.load(); log && slot) {
        std::lock_guard<std::mutex> guard(log->lock);
        uint32_t key = (uint32_t(bus) << 16) | (uint32_t(device) << 8) | function;
        if (result == 0 || *slot != before)
            log->pciSlots[key] = *slot;
        else
            log->pciSlots.emplace(key, std::nullopt);
    }
    return result;
}

extern "C" DWORD CaptureVlmMgmtReportError(DWORD code, const char* text, DWORD number) {
    if (CaptureLog* log = gLog.load()) {
        std::lock_guard<std::mutex> guard(log->lock);
        CaptureEvent event;
        event.code = code;
        event.hasText = text != nullptr;
        if (text) event.text = text;
        event.number = number;
        log->events.push_back(std::move(event));
    }
    return 0;
}
