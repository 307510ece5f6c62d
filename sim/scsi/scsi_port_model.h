// A SCSI port "\\.\ScsiN:" that is not a CSMI controller: an IDE channel or storage-port adapter as its port
// driver answers. It tells its adapter's bus type to IOCTL_STORAGE_QUERY_PROPERTY (or fails it), returns the
// inquiry data of the devices on its buses, and refuses the miniport requests a CSMI probe sends. The port's "Scsi Port
// N" key (driver name, "IOAddress") is the machine's hardware map; the port device is this model.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "machine/machine.h"
#include "machine/request_faults.h"
#include "scsi/inquiry_data_model.h"

struct SimScsiPortDescription {
    std::optional<uint8_t> busType;  // the adapter's STORAGE_BUS_TYPE; none: the query fails with queryError
    uint32_t queryError = ERROR_INVALID_FUNCTION;
    uint32_t openError = 0;
    // What IOCTL_SCSI_GET_INQUIRY_DATA answers: by default one bus without devices. A fault for the request
    // answers raw reply bytes instead, or fails it with its error taken as the NTSTATUS.
    SimInquiryData inquiry{std::vector<std::vector<SimInquiryEntry>>(1)};
    SimRequestFaults faults;
    // The IDE RAID driver of the port, which answers the XIDE request on handles opened on the port.
    std::shared_ptr<SimPassThroughDriver> xide;
};

class SimScsiPort : public SimDevice {
public:
    explicit SimScsiPort(SimScsiPortDescription description);

    DWORD open() override;
    void close() override;
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override;
    NTSTATUS ntDeviceIoControl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                               ULONG_PTR* information) override;

    void change(const std::function<void(SimScsiPortDescription&)>& edit);
    SimScsiPortDescription description() const;
    unsigned openHandles() const;

private:
    mutable std::mutex lock_;
    SimScsiPortDescription description_;
    unsigned openHandles_ = 0;
};

// Answers a STORAGE_PROPERTY_QUERY for the adapter with a STORAGE_ADAPTER_DESCRIPTOR of the bus type: as much
// of its 32 bytes as the output holds. Other properties and query types fail with ERROR_NOT_SUPPORTED.
DWORD simAnswerAdapterQuery(uint8_t busType, const void* in, DWORD inLength, void* out, DWORD outLength,
                            DWORD* returned);

std::string simScsiPortPath(int port);
// Adds the port device; the hardware map entry is added separately (simAddPort).
std::shared_ptr<SimScsiPort> simAddScsiPort(SimMachine& machine, int port, SimScsiPortDescription description);
