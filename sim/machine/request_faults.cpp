#include "machine/request_faults.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "device/device_codes.h"
#include "machine/machine.h"
#include "machine/machine_file.h"

namespace {

// Time spent in request delays, as slept: a sleep may overrun its delay, and the benchmarks compare a refresh with
// the latency the devices really had.
std::atomic<uint64_t> gDelayed{0};
std::atomic<uint64_t> gNominalDelay{0};

// The CSMI requests' control code as the miniport interface defines it; the machine keeps its own copy so that
// a wrong code in the product is not copied into the fault table.
constexpr DWORD kSimIoctlScsiMiniport = 0x0004D008u;

struct RequestName {
    const char* name;
    DWORD code;
    uint32_t minReply;  // sizes a reply of given bytes may have
    uint32_t maxReply;
};

const RequestName kFaultableRequests[] = {
    {"IOCTL_STORAGE_QUERY_PROPERTY", kIoctlStorageQueryProperty, 1, 32},
    {"SMART_RCV_DRIVE_DATA", kIoctlSmartRcvDriveData, 528, 528},
    {"SMART_SEND_DRIVE_COMMAND", kIoctlSmartSendDriveCommand, 24, 24},
    {"IOCTL_ATA_PASS_THROUGH", kIoctlAtaPassThrough, 48, 65536},
    {"IOCTL_SCSI_PASS_THROUGH_DIRECT", kIoctlScsiPassThroughDirect, 1, 65536},
    {"IOCTL_SCSI_GET_ADDRESS", kIoctlScsiGetAddress, 8, 8},
    {"IOCTL_SCSI_GET_INQUIRY_DATA", kIoctlScsiGetInquiryData, 1, 65536},
    {"IOCTL_SCSI_MINIPORT", kSimIoctlScsiMiniport, 28, 65536},
};

const RequestName* findCode(DWORD code) {
    for (const RequestName& request : kFaultableRequests)
        if (request.code == code) return &request;
    return nullptr;
}

}  // namespace

void simSleepForRequest(uint32_t delayMs) {
    auto start = std::chrono::steady_clock::now();
    gNominalDelay.fetch_add(uint64_t(delayMs) * 1000000u, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    gDelayed.fetch_add(
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()),
        std::memory_order_relaxed);
}

bool simApplyFault(const SimRequestFaults& faults, DWORD code, void* out, DWORD outLength, DWORD* returned,
                   DWORD* error) {
    auto found = faults.find(code);
    if (found == faults.end()) return false;
    const SimRequestFault& fault = found->second;
    if (fault.delayMs != 0) simSleepForRequest(fault.delayMs);
    if (fault.error != 0) {
        *returned = 0;
        *error = fault.error;
        return true;
    }
    if (fault.reply) {
        DWORD size = static_cast<DWORD>(std::min<size_t>(fault.reply->size(), outLength));
        if (out != nullptr && size != 0) std::memcpy(out, fault.reply->data(), size);
        *returned = out != nullptr ? size : 0;
        *error = 0;
        return true;
    }
    return false;
}

uint64_t simDelayedNanoseconds() { return gDelayed.load(std::memory_order_relaxed); }
uint64_t simNominalDelayNanoseconds() { return gNominalDelay.load(std::memory_order_relaxed); }

bool simRequestCodeByName(const std::string& name, DWORD* code) {
    for (const RequestName& request : kFaultableRequests) {
        if (name == request.name) {
            *code = request.code;
            return true;
        }
    }
    return false;
}

std::string simRequestName(DWORD code) {
    const RequestName* request = findCode(code);
    if (request) return request->name;
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
    return text;
}

bool simLoadRequestFaults(const nlohmann::json& value, const std::string& place, SimRequestFaults* faults,
                          std::string& error) {
    if (!simJsonCheckArray(value, place, error)) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        const nlohmann::json& item = value[i];
        std::string at = simJsonPlace(place, i);
        if (!simJsonCheckObject(item, at, {"request", "delayMs", "error", "replyHex"}, error)) return false;
        if (!item.contains("request")) return simJsonFail(error, simJsonPlace(at, "request"), "missing");
        const nlohmann::json& request = item["request"];
        DWORD code = 0;
        if (request.is_string() && !simJsonIsHexNumber(request)) {
            if (!simRequestCodeByName(request.get<std::string>(), &code)) {
                std::string names;
                for (const RequestName& known : kFaultableRequests)
                    names += (names.empty() ? "" : ", ") + std::string(known.name);
                return simJsonFail(error, simJsonPlace(at, "request"), "expected one of " + names + " or a number");
            }
        } else {
            uint64_t number = 0;
            if (!simJsonNumber(request, simJsonPlace(at, "request"), 0xFFFFFFFFu, &number, error)) return false;
            code = DWORD(number);
        }
        SimRequestFault fault;
        uint64_t number = 0;
        if (!simJsonUnsigned(item, at, "delayMs", 60000, false, &number, error)) return false;
        fault.delayMs = static_cast<uint32_t>(number);
        number = 0;
        if (!simJsonUnsigned(item, at, "error", 0xFFFFFFFFu, false, &number, error)) return false;
        fault.error = static_cast<uint32_t>(number);
        if (item.contains("replyHex")) {
            if (fault.error != 0) return simJsonFail(error, at, "give \"error\" or \"replyHex\", not both");
            std::vector<uint8_t> bytes;
            if (!simJsonHexBytes(item["replyHex"], simJsonPlace(at, "replyHex"), &bytes, error)) return false;
            const RequestName* known = findCode(code);
            uint32_t minSize = known ? known->minReply : 1, maxSize = known ? known->maxReply : 65536;
            if (bytes.size() < minSize || bytes.size() > maxSize) {
                std::string expected = minSize == maxSize ? std::to_string(minSize)
                                                          : std::to_string(minSize) + " to " + std::to_string(maxSize);
                return simJsonFail(error, simJsonPlace(at, "replyHex"),
                                   "a reply of " + std::to_string(bytes.size()) + " bytes; " + simRequestName(code) +
                                       " takes " + expected);
            }
            fault.reply = std::move(bytes);
        }
        if (fault.delayMs == 0 && fault.error == 0 && !fault.reply)
            return simJsonFail(error, at, "give a \"delayMs\", an \"error\" or a \"replyHex\"");
        if (!faults->emplace(code, fault).second)
            return simJsonFail(error, simJsonPlace(at, "request"), "this request already has a fault");
    }
    return true;
}

uint64_t simFaultDelayMs(const SimRequestFaults& faults, DWORD code) {
    auto found = faults.find(code);
    return found == faults.end() ? 0 : found->second.delayMs;
}

bool simLoadRequestFaultRecord(const nlohmann::json& value, const std::string& place, const std::string& device,
                               std::vector<SimFault>* faults, std::string& error) {
    SimRequestFaults byCode;
    if (!simLoadRequestFaults(value, place, &byCode, error)) return false;
    for (const auto& [code, given] : byCode) {
        SimFault fault;
        fault.device = simUpperPath(device);
        fault.code = code;
        fault.delayMs = given.delayMs;
        // NtDeviceIoControlFile answers the error as its NTSTATUS (the record gives an NT request's Windows error so).
        fault.windowsError = given.error;
        fault.reply = given.reply;
        faults->push_back(std::move(fault));
    }
    return true;
}
