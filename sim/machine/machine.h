// The simulated machine: SCSI ports with their drivers, the devices behind them, the hardware map and the Windows
// version. Tests build one in code; a machine file (docs/machine-file.md) describes one. Installed, it answers the
// device and version calls of the system (sim_os.h) on both builds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/fault_record.h"
#include "vlwin32.h"

// The SDK keeps the NTSTATUS codes beyond the few of winnt.h in ntstatus.h, which clashes with windows.h.
#if defined(_WIN32) && !defined(STATUS_INVALID_DEVICE_REQUEST)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#endif
#if defined(_WIN32) && !defined(STATUS_SUCCESS)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif

// One device model behind a path such as "\\.\PhysicalDrive0" or "\\.\Scsi2:". Requests arrive with the caller's
// buffers; a model answers a Windows error (0 for success) and the bytes it returned.
struct SimDevice {
    virtual ~SimDevice() = default;
    // Called for every open of the path; a non-zero Windows error fails the open.
    virtual DWORD open() { return 0; }
    // Called when a handle that open() gave is closed.
    virtual void close() {}
    virtual DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                                  DWORD* returned) = 0;
    // NtDeviceIoControlFile requests; the result is an NTSTATUS.
    virtual NTSTATUS ntDeviceIoControl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                                       ULONG_PTR* information) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
};

// A driver that answers IOCTL_SCSI_PASS_THROUGH_DIRECT on the handles of devices that are not its own: an IDE
// RAID driver's vendor request arrives on its port and on each of its logical drives (xide/xide_driver.h). The
// port and drive models hold it by this face, so that they need not know the driver.
struct SimPassThroughDriver {
    virtual ~SimPassThroughDriver() = default;
    // One request, with the caller's buffers: 0 or the Windows error.
    virtual DWORD request(const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) = 0;
};

class SimAtaDisk;
class SimXideDriver;

// A registry value of the hardware map, kept as its raw type and bytes so that a machine can give a driver name of
// another type or length than Windows would.
struct SimRegistryValue {
    std::string name;
    DWORD type = REG_SZ;
    std::vector<uint8_t> data;
};

// "HKLM\Hardware\DeviceMap\Scsi\Scsi Port N" and its values.
struct SimPortEntry {
    int port = 0;
    std::vector<SimRegistryValue> values;
};

struct SimMachine {
    // GetVersion's result: low byte major, next byte minor, high word build.
    DWORD version = 0x1DB10106u;
    // The "Timeout" a host gives the sub-service on this machine, when the machine file names one
    // ("hostTimeoutMs"); the tools use it unless told otherwise.
    std::optional<DWORD> hostTimeoutMs;
    std::vector<SimPortEntry> hardwareMap;
    // Device paths are compared case-insensitively; keys are stored upper-case.
    std::map<std::string, std::shared_ptr<SimDevice>> devices;
    // Physical memory windows (address -> bytes) and PCI slot numbers ((bus << 16) | (device << 8) | function).
    std::map<uint32_t, std::vector<uint8_t>> physicalMemory;
    std::map<uint32_t, uint32_t> pciSlots;
    // Reads of physical memory that fail, by exact start address, with their Windows error.
    std::map<uint32_t, uint32_t> physicalMemoryReadErrors;
    // The disks a machine file names in "ataDisks", for tests and tools that change them while the machine runs.
    std::map<std::string, std::shared_ptr<SimAtaDisk>> ataDisks;
    // The XIDE RAID drivers by port (xide_driver.h), for tests and script changes that change them.
    std::map<int, std::shared_ptr<SimXideDriver>> xideDrivers;
    // Where a machine file's relative paths (ROM images) are found; empty for machines built in code.
    std::string fileDirectory;

    // The request faults every device's requests pass through (fault_record.h).
    SimFaultRecord faultRecord;

    // Guards devices, physicalMemory and pciSlots: a test may plug or pull a device while the system's worker
    // thread is sending requests.
    std::mutex stateLock;

    // Counts of what the system asked, for tests: opens and closes per path (upper-case), requests per control
    // code, and requests per path and control code.
    std::mutex countsLock;
    std::map<std::string, unsigned> opens;
    std::map<std::string, unsigned> closes;
    std::map<DWORD, unsigned> requests;
    std::map<std::string, std::map<DWORD, unsigned>> deviceRequests;
    // ReadPhysMem calls by start address, answered or failed.
    std::map<uint32_t, unsigned> physicalMemoryReads;
};

// Adds a device under its path (upper-cased), replacing one already there. Handles open on a replaced or removed
// device keep reaching it until they are closed, as a driver's open file objects outlive a surprise removal.
void simAddDevice(SimMachine& machine, const std::string& path, std::shared_ptr<SimDevice> device);
// Removes the device under the path; later opens answer 2. Returns whether there was one.
bool simRemoveDevice(SimMachine& machine, const std::string& path);
// The device under the path (any case), or null.
std::shared_ptr<SimDevice> simFindDevice(SimMachine& machine, const std::string& path);
std::string simUpperPath(const std::string& path);
// Adds a "Scsi Port N" key with a REG_SZ "Driver" value (or none when driver is null).
// Entries are kept in port order; a port already present is replaced. The reference holds until the next port
// is added.
SimPortEntry& simAddPort(SimMachine& machine, int port, const char* driver);
// Adds or replaces a value of a port entry.
void simSetPortValue(SimPortEntry& entry, const std::string& name, DWORD type, const void* data, size_t size);
void simSetPortDword(SimPortEntry& entry, const std::string& name, DWORD value);
