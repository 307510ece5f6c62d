#include "capture/recorded_device.h"

#include "platform/csmi_layout.h"

SimRecordedDevice::SimRecordedDevice(std::string path, DWORD openError, std::vector<CaptureExchange> requests)
    : path_(std::move(path)), openError_(openError), requests_(std::move(requests)), played_(requests_.size(), 0) {}

namespace {

size_t commonPrefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

}  // namespace

const CaptureExchange* SimRecordedDevice::answer(CaptureCall call, DWORD code, const std::vector<uint8_t>& in,
                                                 DWORD outLength) {
    std::lock_guard<std::mutex> guard(lock_);
    // The request whose bytes agree the longest with the recorded ones: the same bytes, or for a CSMI request the
    // recorded one that agrees on the header and the parameters after it. The sub-service sends the same bytes
    // again on replay; the looser match is for captures made before the controller status request was zeroed,
    // whose reply area carried whatever the stack held then and never agrees with a replay.
    size_t best = 0;
    bool found = false;
    for (size_t i = 0; i < requests_.size(); ++i) {
        const CaptureExchange& e = requests_[i];
        if (e.call != call || e.code != code || e.in.size() != in.size() || e.outLength != outLength) continue;
        size_t agree = commonPrefix(e.in, in);
        if (agree < in.size() && (code != kIoctlScsiMiniport || agree < kCsmiHeaderSize)) continue;
        if (!found || agree > best) best = agree;
        found = true;
    }
    if (!found) return nullptr;
    size_t chosen = requests_.size();
    size_t last = requests_.size();
    for (size_t i = 0; i < requests_.size(); ++i) {
        const CaptureExchange& e = requests_[i];
        if (e.call != call || e.code != code || e.in.size() != in.size() || e.outLength != outLength ||
            commonPrefix(e.in, in) != best)
            continue;
        last = i;
        if (chosen == requests_.size() && played_[i] < e.times) chosen = i;
    }
    if (chosen == requests_.size()) chosen = last;
    played_[chosen]++;
    return &requests_[chosen];
}

DWORD SimRecordedDevice::deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                                         DWORD* returned) {
    std::vector<uint8_t> key = captureRequestBytes(CaptureCall::DeviceIoControl, code, in, inLength);
    const CaptureExchange* e = answer(CaptureCall::DeviceIoControl, code, key, outLength);
    if (!e) {
        std::lock_guard<std::mutex> guard(lock_);
        bool counted = false;
        for (RecordedMiss& m : misses_) {
            if (m.call == CaptureCall::DeviceIoControl && m.code == code && m.inLength == inLength) {
                m.times++;
                counted = true;
            }
        }
        if (!counted) misses_.push_back(RecordedMiss{path_, CaptureCall::DeviceIoControl, code, inLength, 1});
        *returned = 0;
        return kCaptureRefusalError;
    }
    capturePlayReply(CaptureCall::DeviceIoControl, code, in, inLength, out, outLength, e->reply);
    *returned = static_cast<DWORD>(e->returned);
    if (e->result) return 0;
    // A failure recorded without an error still fails.
    return e->lastError ? e->lastError : ERROR_GEN_FAILURE;
}

NTSTATUS SimRecordedDevice::ntDeviceIoControl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                                              ULONG_PTR* information) {
    std::vector<uint8_t> key = captureRequestBytes(CaptureCall::NtDeviceIoControlFile, code, in, inLength);
    const CaptureExchange* e = answer(CaptureCall::NtDeviceIoControlFile, code, key, outLength);
    if (!e) {
        std::lock_guard<std::mutex> guard(lock_);
        bool counted = false;
        for (RecordedMiss& m : misses_) {
            if (m.call == CaptureCall::NtDeviceIoControlFile && m.code == code && m.inLength == inLength) {
                m.times++;
                counted = true;
            }
        }
        if (!counted) misses_.push_back(RecordedMiss{path_, CaptureCall::NtDeviceIoControlFile, code, inLength, 1});
        *information = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    capturePlayReply(CaptureCall::NtDeviceIoControlFile, code, in, inLength, out, outLength, e->reply);
    *information = static_cast<ULONG_PTR>(e->returned);
    return static_cast<NTSTATUS>(e->result);
}

std::vector<RecordedMiss> SimRecordedDevice::misses() {
    std::lock_guard<std::mutex> guard(lock_);
    return misses_;
}

std::vector<RecordedMiss> simRecordedMisses(SimMachine& machine) {
    std::vector<std::shared_ptr<SimDevice>> devices;
    {
        std::lock_guard<std::mutex> guard(machine.stateLock);
        for (const auto& d : machine.devices) devices.push_back(d.second);
    }
    std::vector<RecordedMiss> all;
    for (const auto& d : devices) {
        if (auto* recorded = dynamic_cast<SimRecordedDevice*>(d.get())) {
            std::vector<RecordedMiss> some = recorded->misses();
            all.insert(all.end(), some.begin(), some.end());
        }
    }
    return all;
}

std::string simDescribeMiss(const RecordedMiss& miss) {
    std::string text = miss.call == CaptureCall::DeviceIoControl ? "DeviceIoControl " : "NtDeviceIoControlFile ";
    text += captureCodeName(miss.code) + " (" + std::to_string(miss.inLength) + " bytes in) on " + miss.path;
    if (miss.times > 1) text += ", " + std::to_string(miss.times) + " times";
    return text;
}
