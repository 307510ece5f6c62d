// Opening DeviceHandles: what each opener records, and that a failing opening leaves nothing open.
#include "device/device_access.h"
#include "device/device_codes.h"
#include "device_fixture.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"

namespace {

const char kDrive0[] = "\\\\.\\PhysicalDrive0";

class DeviceOpenTest : public DeviceTest {};

struct DriveCase {
    const char* what;
    const char* driver;  // of the drive's port 1
    uint8_t target;
    uint32_t addressError;
    DWORD expectedResult;
    DWORD expectedKind;
    uint8_t expectedPort;
    uint8_t expectedTarget;
};

TEST_F(DeviceOpenTest, OpenPhysicalDriveResolvesThroughTheDrivesPort) {
    const DriveCase cases[] = {
        {"standard channel, target 1", "Atapi", 1, 0, 0, kKindStandardIde, 1, 1},
        {"ATA/100, target 0", "rkv64xx", 0, 0, 0, kKindAta100, 1, 0},
        {"port driver not in the table", "storahci", 1, 0, 0xFFFFFFFFu, kKindNone, 0, 0},
        // No address: the drive counts as target 0 on port 0, whose driver decides.
        {"no SCSI address", "storahci", 1, ERROR_INVALID_FUNCTION, 0, kKindStandardIde, 0, 0},
    };
    for (const DriveCase& c : cases) {
        SCOPED_TRACE(c.what);
        simUninstallMachine();
        auto m = std::make_unique<SimMachine>();
        m->version = 5;
        simAddPort(*m, 0, "Atapi");
        simAddPort(*m, 1, c.driver);
        SimPhysicalDriveDescription d;
        d.port = 1;
        d.pathId = 0;
        d.targetId = c.target;
        d.addressError = c.addressError;
        simAddPhysicalDrive(*m, 0, d);
        ASSERT_EQ(simInstallMachine(m.get()), 0u);
        DeviceHandle* handle = reinterpret_cast<DeviceHandle*>(1);
        EXPECT_EQ(openPhysicalDrive(0, &handle), c.expectedResult);
        if (c.expectedResult != 0) {
            EXPECT_EQ(handle, nullptr);
        } else {
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(handle->kind, c.expectedKind);
            EXPECT_EQ(handle->scsiAddress.PortNumber, c.expectedPort);
            EXPECT_EQ(handle->scsiAddress.TargetId, c.expectedTarget);
            EXPECT_EQ(handle->deviceIndex, c.expectedTarget);
            EXPECT_EQ(handle->driveNumber, 0);
            EXPECT_EQ(handle->phyIndex, 0);
            EXPECT_EQ(closeDeviceHandle(handle), 0u);
        }
        std::lock_guard<std::mutex> guard(m->countsLock);
        EXPECT_EQ(m->opens[simUpperPath(kDrive0)], 1u);
        EXPECT_EQ(m->closes[simUpperPath(kDrive0)], 1u) << "the drive is closed again";
        simUninstallMachine();
    }
}

TEST_F(DeviceOpenTest, OpenPhysicalDriveDeviceKeepsTheCallersDevice) {
    machine.version = 5;
    simAddPort(machine, 2, "MegaIDE");
    SimPhysicalDriveDescription d;
    d.port = 2;
    d.targetId = 0;
    simAddPhysicalDrive(machine, 1, d);
    install();
    DeviceHandle* handle = nullptr;
    ASSERT_EQ(openPhysicalDriveDevice(1, 3, &handle), 0u);
    EXPECT_EQ(handle->kind, kKindXideRaid);
    EXPECT_EQ(handle->deviceIndex, 3);
    EXPECT_EQ(handle->driveNumber, 1);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
    EXPECT_EQ(simOpenHandles(), 0u);
}

TEST_F(DeviceOpenTest, MissingDriveGivesTheOpenError) {
    install();
    DeviceHandle* handle = nullptr;
    EXPECT_EQ(openPhysicalDrive(7, &handle), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(handle, nullptr);
    SimPhysicalDriveDescription d;
    d.openError = ERROR_ACCESS_DENIED;
    simAddPhysicalDrive(machine, 0, d);
    EXPECT_EQ(openPhysicalDriveDevice(0, 1, &handle), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(handle, nullptr);
}

TEST_F(DeviceOpenTest, OpenScsiPortAddressTakesTheCallersAddress) {
    machine.version = 6;
    addPort(1, "Atapi", 1);
    addPort(2, "storahci", 1);
    install();
    DeviceHandle* handle = nullptr;
    ASSERT_EQ(openScsiPortAddress(1, 0, 1, 0, &handle), 0u);
    EXPECT_EQ(handle->kind, kKindStandardIde);
    EXPECT_EQ(handle->scsiAddress.Length, 0u);
    EXPECT_EQ(handle->scsiAddress.PortNumber, 1);
    EXPECT_EQ(handle->scsiAddress.TargetId, 1);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
    EXPECT_EQ(openScsiPortAddress(2, 0, 0, 0, &handle), 0xFFFFFFFFu);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(openScsiPortAddress(5, 0, 0, 0, &handle), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(simOpenHandles(), 0u);
}

TEST_F(DeviceOpenTest, OpenCsmi) {
    machine.version = 6;
    simAddPort(machine, 4, "iaStor");
    auto csmi = std::make_shared<SimCsmiController>(csmiRaidController());
    simAddDevice(machine, "\\\\.\\Scsi4:", csmi);
    // A CSMI driver on a port without a hardware-map key: its kind is 0.
    simAddDevice(machine, "\\\\.\\Scsi5:", std::make_shared<SimCsmiController>(csmiRaidController()));
    install();
    DeviceHandle* handle = nullptr;
    ASSERT_EQ(openCsmi(4, 0xFF, &handle), 0u);
    EXPECT_EQ(handle->kind, kKindCsmiRaid);
    EXPECT_EQ(handle->phyIndex, 0xFF);
    EXPECT_EQ(handle->scsiAddress.PortNumber, 4);
    EXPECT_EQ(csmiHandle(handle), handle->osHandle);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
    EXPECT_EQ(simOpenHandles(), 0u);

    EXPECT_EQ(openCsmi(5, 2, &handle), 0xFFFFFFFFu);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(simOpenHandles(), 0u);

    // The library's failure is the result, and nothing of the system's is closed.
    csmi->change([](SimCsmiDescription& d) { d.openError = ERROR_ACCESS_DENIED; });
    unsigned closesBefore = closes("\\\\.\\Scsi4:");
    EXPECT_EQ(openCsmi(4, 1, &handle), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(closes("\\\\.\\Scsi4:"), closesBefore);
    csmi->change([](SimCsmiDescription& d) {
        d.openError = 0;
        d.failures[1] = SimCsmiFailure{0, 2};
    });
    EXPECT_EQ(openCsmi(4, 1, &handle), 2u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(simOpenHandles(), 0u);
}

// The library's opening has just had the driver answer GET_DRIVER_INFO: the kind's resolution does not ask it
// again, yet still reads the port's driver and probes its adapter, so the other kinds come out as before.
TEST_F(DeviceOpenTest, OpenCsmiAsksTheDriverOnce) {
    const struct {
        const char* what;
        const char* driver;  // nullptr: no hardware-map key
        uint8_t busType;
        DWORD result;
        DWORD kind;
    } cases[] = {
        {"CSMI driver", "iaStor", 8, 0, kKindCsmiRaid},
        {"a driver of the table", "Atapi", 8, 0, kKindStandardIde},
        {"a SATA adapter", "iaStor", 11, 0, kKindStoragePort},
        {"no hardware-map key", nullptr, 8, 0xFFFFFFFFu, kKindNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        simUninstallMachine();
        auto m = std::make_unique<SimMachine>();
        m->version = 6;
        if (c.driver != nullptr) simAddPort(*m, 4, c.driver);
        SimCsmiDescription d = csmiRaidController();
        d.adapterBusType = c.busType;
        auto csmi = std::make_shared<SimCsmiController>(d);
        simAddDevice(*m, "\\\\.\\Scsi4:", csmi);
        ASSERT_EQ(simInstallMachine(m.get()), 0u);
        DeviceHandle* handle = nullptr;
        EXPECT_EQ(openCsmi(4, 1, &handle), c.result);
        if (c.result == 0) {
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(handle->kind, c.kind);
            EXPECT_EQ(closeDeviceHandle(handle), 0u);
        }
        EXPECT_EQ(csmi->counters().requests[kCsmiGetDriverInfo], 1u);
        {
            std::lock_guard<std::mutex> guard(m->countsLock);
            EXPECT_EQ(m->deviceRequests[simUpperPath("\\\\.\\Scsi4:")][kIoctlStorageQueryProperty], 1u)
                << "the adapter is still asked its bus type";
        }
        EXPECT_EQ(simOpenHandles(), 0u);
        simUninstallMachine();
    }
}

TEST_F(DeviceOpenTest, NullHandles) {
    install();
    EXPECT_EQ(closeDeviceHandle(nullptr), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(csmiHandle(nullptr), nullptr);
    BYTE request[560] = {};
    EXPECT_EQ(ataPassThrough(nullptr, request, 48, request, 560), 0xFFFFFFFFu);
    EXPECT_EQ(requests(kIoctlAtaPassThrough), 0u);
}

}  // namespace
