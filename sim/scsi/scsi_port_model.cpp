#include "scsi/scsi_port_model.h"

#include <algorithm>
#include <cstring>

#include "device/device_codes.h"
#include "platform/byte_order.h"
#include "scsi/storage_query_offsets.h"

DWORD simAnswerAdapterQuery(uint8_t busType, const void* in, DWORD inLength, void* out, DWORD outLength,
                            DWORD* returned) {
    *returned = 0;
    if (in == nullptr || inLength < kSimQueryHeaderLength || out == nullptr) return ERROR_INVALID_PARAMETER;
    uint32_t property = readLe32(in, kSimQueryPropertyId);
    uint32_t type = readLe32(in, kSimQueryType);
    if (property != kSimStorageAdapterProperty || type != kSimPropertyStandardQuery) return ERROR_NOT_SUPPORTED;
    uint8_t descriptor[kSimAdapterDescriptorLength] = {};
    writeLe32(descriptor, kSimAdapterVersion, kSimAdapterDescriptorLength);
    writeLe32(descriptor, kSimAdapterSize, kSimAdapterDescriptorLength);
    writeLe32(descriptor, kSimAdapterMaximumTransferLength, 0x20000);
    writeLe32(descriptor, kSimAdapterMaximumPhysicalPages, 33);
    writeLe32(descriptor, kSimAdapterAlignmentMask, 1);
    descriptor[kSimAdapterBusType] = busType;
    DWORD size = std::min<DWORD>(outLength, kSimAdapterDescriptorLength);
    std::memcpy(out, descriptor, size);
    *returned = size;
    return 0;
}

SimScsiPort::SimScsiPort(SimScsiPortDescription description) : description_(std::move(description)) {}

DWORD SimScsiPort::open() {
    std::lock_guard<std::mutex> guard(lock_);
    if (description_.openError != 0) return description_.openError;
    ++openHandles_;
    return 0;
}

void SimScsiPort::close() {
    std::lock_guard<std::mutex> guard(lock_);
    if (openHandles_ != 0) --openHandles_;
}

unsigned SimScsiPort::openHandles() const {
    std::lock_guard<std::mutex> guard(lock_);
    return openHandles_;
}

void SimScsiPort::change(const std::function<void(SimScsiPortDescription&)>& edit) {
    std::lock_guard<std::mutex> guard(lock_);
    edit(description_);
}

SimScsiPortDescription SimScsiPort::description() const {
    std::lock_guard<std::mutex> guard(lock_);
    return description_;
}

DWORD SimScsiPort::deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                                   DWORD* returned) {
    *returned = 0;
    SimScsiPortDescription d = description();
    DWORD error = 0;
    if (simApplyFault(d.faults, code, out, outLength, returned, &error)) return error;
    if (code == kIoctlStorageQueryProperty) {
        if (!d.busType) return d.queryError;
        return simAnswerAdapterQuery(*d.busType, in, inLength, out, outLength, returned);
    }
    if (code == kIoctlScsiPassThroughDirect && d.xide) return d.xide->request(in, inLength, out, outLength, returned);
    // IOCTL_SCSI_MINIPORT included: an IDE channel's driver knows no CSMI.
    return ERROR_INVALID_FUNCTION;
}

NTSTATUS SimScsiPort::ntDeviceIoControl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                                        ULONG_PTR* information) {
    *information = 0;
    if (code != kIoctlScsiGetInquiryData) return STATUS_INVALID_DEVICE_REQUEST;
    SimScsiPortDescription d = description();
    DWORD returned = 0, error = 0;
    if (simApplyFault(d.faults, code, out, outLength, &returned, &error)) {
        *information = returned;
        return static_cast<NTSTATUS>(error);
    }
    return simAnswerInquiry(d.inquiry, out, outLength, information);
}

std::string simScsiPortPath(int port) { return "\\\\.\\Scsi" + std::to_string(port) + ":"; }

std::shared_ptr<SimScsiPort> simAddScsiPort(SimMachine& machine, int port, SimScsiPortDescription description) {
    auto device = std::make_shared<SimScsiPort>(std::move(description));
    simAddDevice(machine, simScsiPortPath(port), device);
    return device;
}
