// The recorded device: a device path of a captured machine, answering each request with the reply recorded for
// the same control code and input bytes. A request that was never recorded gets the refusal a driver gives an
// unknown request and is kept as a miss, so that a capture made by an older version still replays and the tools
// can say what the capture did not hold.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/capture_format.h"
#include "machine/machine.h"

struct RecordedMiss {
    std::string path;
    CaptureCall call = CaptureCall::DeviceIoControl;
    DWORD code = 0;
    DWORD inLength = 0;
    unsigned times = 0;
};

class SimRecordedDevice : public SimDevice {
public:
    SimRecordedDevice(std::string path, DWORD openError, std::vector<CaptureExchange> requests);
    DWORD open() override { return openError_; }
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override;
    NTSTATUS ntDeviceIoControl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                               ULONG_PTR* information) override;
    std::vector<RecordedMiss> misses();

private:
    // The exchange for the request: of several recorded for the same request (the device answered differently
    // over time), each in turn, the last one from then on.
    const CaptureExchange* answer(CaptureCall call, DWORD code, const std::vector<uint8_t>& in, DWORD outLength);

    std::string path_;
    DWORD openError_;
    std::vector<CaptureExchange> requests_;
    std::vector<unsigned> played_;  // per exchange: how often it was the answer
    std::mutex lock_;
    std::vector<RecordedMiss> misses_;
};

// The requests the recorded devices of the machine were asked and did not hold, by path and code.
std::vector<RecordedMiss> simRecordedMisses(SimMachine& machine);
// "DeviceIoControl IOCTL_ATA_PASS_THROUGH (48 bytes in) on \\.\PhysicalDrive0, 2 times"
std::string simDescribeMiss(const RecordedMiss& miss);
