// The device models as a machine file describes them: IDENTIFY data built from a disk's fields, a whole machine
// of every device kind answering the system, a port's inquiry data, and the mistakes a file is refused for,
// each with its place.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dataset/ata_string.h"
#include "device/ata_transport.h"
#include "device/device_access.h"
#include "device/identify_layout.h"
#include "device/inquiry_layout.h"
#include "device/read_log_ext.h"
#include "device_fixture.h"
#include "machine/machine_file.h"

namespace {

std::string text(const BYTE* data, DWORD word, unsigned length) {
    char out[41] = {};
    ataString(out, identifyText(data, word), length);
    return out;
}

TEST(AtaIdentifyBuilder, FieldsLandInTheirWords) {
    SimAtaIdentity serial;
    serial.model = "VELMAR SSD 256";
    serial.serial = "S3RIAL0042";
    serial.firmware = "FW12";
    serial.sectors28 = 0x0FFFFFFF;
    serial.sectors48 = 500118192;
    serial.serialTransport = true;
    serial.sataSpeeds = 0x2 | 0x4 | 0x8;
    serial.rotationRate = 1;
    serial.pioMode = 4;
    serial.mwdmaSupported = 2;
    serial.mwdmaSelected = -1;
    serial.udmaSupported = 6;
    serial.udmaSelected = 5;

    SimAtaIdentity parallel;
    parallel.model = "OLD PATA";
    parallel.sectors28 = 78165360;
    parallel.pioMode = 3;
    parallel.mwdmaSupported = 2;
    parallel.mwdmaSelected = 2;
    parallel.udmaSupported = -1;
    parallel.udmaSelected = -1;
    parallel.cable80 = false;
    parallel.rotationRate = 7200;

    auto s = simBuildIdentify(serial);
    EXPECT_EQ(text(s.data(), kIdentifyWordModel, kIdentifyModelLength), "VELMAR SSD 256");
    EXPECT_EQ(text(s.data(), kIdentifyWordSerial, kIdentifySerialLength), "S3RIAL0042");
    EXPECT_EQ(text(s.data(), kIdentifyWordFirmware, kIdentifyFirmwareLength), "FW12");
    EXPECT_EQ(identifyDword(s.data(), kIdentifyWordSectors28), 0x0FFFFFFFu);
    EXPECT_EQ(identifyQword(s.data(), kIdentifyWordSectors48), 500118192ull);
    EXPECT_TRUE(identifyBit(s.data(), kIdentifyWordCommandSetSupported2, kIdentify48BitAddress));
    EXPECT_TRUE(identifyBit(s.data(), kIdentifyWordCommandSetEnabled2, kIdentify48BitAddress));
    EXPECT_EQ(identifyWord(s.data(), kIdentifyWordSataCapabilities),
              kIdentifySataGen1 | kIdentifySataGen2 | kIdentifySataGen3);
    EXPECT_EQ(identifyWord(s.data(), kIdentifyWordRotationRate), kIdentifyRotationSolidState);
    EXPECT_EQ(identifyWord(s.data(), kIdentifyWordTransportMajor) & kIdentifyTransportTypeMask,
              kIdentifyTransportSerial);
    EXPECT_EQ(identifySupportedMode(s.data(), kIdentifyWordUltraDma, kIdentifyUltraDmaModes), 6);
    EXPECT_EQ(identifySelectedMode(s.data(), kIdentifyWordUltraDma, kIdentifyUltraDmaModes), 5);
    EXPECT_EQ(identifySelectedMode(s.data(), kIdentifyWordMultiwordDma, kIdentifyMultiwordDmaModes), -1);
    EXPECT_EQ(identifyWord(s.data(), kIdentifyWordPio), kIdentifyPioMode3 | kIdentifyPioMode4);
    EXPECT_TRUE(identifyBit(s.data(), kIdentifyWordValidity, kIdentifyValidWord88));
    EXPECT_TRUE(identifyBit(s.data(), kIdentifyWordCapabilities, kIdentifyCapabilityLba));
    EXPECT_TRUE(identifyChecksumSigned(s.data()));
    EXPECT_TRUE(identifyChecksumGood(s.data()));

    auto p = simBuildIdentify(parallel);
    EXPECT_EQ(identifyDword(p.data(), kIdentifyWordSectors28), 78165360u);
    EXPECT_EQ(identifyQword(p.data(), kIdentifyWordSectors48), 0ull);
    EXPECT_FALSE(identifyBit(p.data(), kIdentifyWordCommandSetSupported2, kIdentify48BitAddress));
    EXPECT_EQ(identifyWord(p.data(), kIdentifyWordSataCapabilities), 0);
    EXPECT_FALSE(identifyBit(p.data(), kIdentifyWordHardwareReset, kIdentifyCable80Conductor));
    EXPECT_EQ(identifyWord(p.data(), kIdentifyWordRotationRate), 7200);
    EXPECT_EQ(identifySelectedMode(p.data(), kIdentifyWordMultiwordDma, kIdentifyMultiwordDmaModes), 2);
    EXPECT_EQ(identifySupportedMode(p.data(), kIdentifyWordUltraDma, kIdentifyUltraDmaModes), -1);
    EXPECT_FALSE(identifyBit(p.data(), kIdentifyWordValidity, kIdentifyValidWord88));
    EXPECT_EQ(identifyWord(p.data(), kIdentifyWordPio), kIdentifyPioMode3);
    EXPECT_TRUE(identifyChecksumGood(p.data()));
    parallel.cable80 = true;
    EXPECT_TRUE(identifyBit(simBuildIdentify(parallel).data(), kIdentifyWordHardwareReset, kIdentifyCable80Conductor));
    EXPECT_EQ(identifyWord(p.data(), 300), 0) << "a word past the data reads as 0";
}

// Every device kind in one file.
const char kMachine[] = R"({
  "windows": {"major": 6, "minor": 1, "build": 7601},
  "scsiPorts": [
    {"port": 0, "driver": "atapi", "ioAddress": 496},
    {"port": 1, "driver": {"type": "REG_BINARY", "hex": "72 6B 76 36 34 78 78"}}
  ],
  "scsiAdapters": [
    {"port": 0, "busType": "sata"},
    {"port": 1, "busType": null, "queryError": 50}
  ],
  "ataDisks": {
    "ssd": {"model": "VELMAR SSD", "serial": "S1", "firmware": "F1", "sectors48": 1000215216,
            "transport": "serial", "sataSpeeds": ["1.5", "3.0"], "rotationRate": "ssd",
            "udma": {"supported": 6, "selected": 6},
            "logs": [{"address": 182, "hex": "%PAGE%"}]},
    "tired": {"model": "TIRED DISK", "smart": "exceeded"}
  },
  "physicalDrives": [
    {"number": 0, "port": 0, "target": 0, "disk": "ssd"},
    {"number": 1, "port": 1, "target": 1, "disk": {"model": "INLINE", "smart": {"verdict": "failing", "error": 1117}}},
    {"number": 2, "port": 2, "target": 0,
     "faults": [{"request": "SMART_RCV_DRIVE_DATA", "error": 21}]},
    {"number": 3, "port": 0, "addressError": 1, "disk": "tired"}
  ],
  "csmiControllers": [
    {"port": 2, "driverName": "iaStor", "adapterBusType": "raid",
     "phys": [{"deviceType": "none"}, {"deviceType": "endDevice", "disk": "tired"}]}
  ]
})";

std::string machineText() {
    std::string text = kMachine;
    std::string page;
    for (int i = 0; i < 512; ++i) page += "A5";
    text.replace(text.find("%PAGE%"), 6, page);
    return text;
}

class DeviceMachineFileTest : public DeviceTest {};

TEST_F(DeviceMachineFileTest, EveryDeviceKindAnswersTheSystem) {
    std::string error;
    auto m = simLoadMachineText(machineText(), "", error);
    ASSERT_NE(m, nullptr) << error;
    ASSERT_EQ(simInstallMachine(m.get()), 0u);
    EXPECT_EQ(resolveKind(0), kKindStoragePort);
    EXPECT_EQ(resolveKind(1), kKindAta100);
    EXPECT_EQ(resolveKind(2), kKindCsmiRaid);
    EXPECT_EQ(portIoAddress(0), 496u);

    BYTE data[512];
    DWORD exceeded = 7;
    DeviceHandle* handle = nullptr;
    ASSERT_EQ(openPhysicalDrive(0, &handle), 0u);
    ASSERT_EQ(identify(handle, data), 0u);
    EXPECT_EQ(text(data, kIdentifyWordModel, kIdentifyModelLength), "VELMAR SSD");
    EXPECT_EQ(identifyQword(data, kIdentifyWordSectors48), 1000215216ull);
    EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
    EXPECT_EQ(exceeded, 0u);
    BYTE request[kReadLogExtRequestSize];
    buildReadLogExt(request, 0xB6);
    ASSERT_EQ(ataPassThrough(handle, request, kReadLogExtInLength, request, kReadLogExtRequestSize), 0u);
    const BYTE* found = nullptr;
    DWORD length = 0;
    ASSERT_EQ(readLogExtPage(request, &found, &length), 0u);
    EXPECT_EQ(found[0], 0xA5);
    EXPECT_EQ(found[511], 0xA5);
    closeDeviceHandle(handle);

    ASSERT_EQ(openPhysicalDrive(1, &handle), 0u);
    EXPECT_EQ(handle->scsiAddress.TargetId, 1);
    EXPECT_EQ(smartStatus(handle, &exceeded), 1117u);
    closeDeviceHandle(handle);

    // The drive the CSMI controller exposes on its port resolves to 5; it answers no SMART itself.
    ASSERT_EQ(openPhysicalDrive(2, &handle), 0u);
    EXPECT_EQ(handle->kind, kKindCsmiRaid);
    closeDeviceHandle(handle);

    ASSERT_EQ(openPhysicalDrive(3, &handle), 0u);
    EXPECT_EQ(handle->scsiAddress.PortNumber, 0) << "no address: port 0, target 0";
    EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
    EXPECT_EQ(exceeded, 1u);
    // The named disk changes while the machine runs.
    m->ataDisks.at("tired")->change([](SimAtaDiskDescription& d) { d.smart.verdict = SimSmartVerdict::good; });
    EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
    EXPECT_EQ(exceeded, 0u);
    closeDeviceHandle(handle);

    // The same named disk behind the CSMI phy.
    ASSERT_EQ(openCsmi(2, 1, &handle), 0u);
    ASSERT_EQ(identify(handle, data), 0u);
    EXPECT_EQ(text(data, kIdentifyWordModel, kIdentifyModelLength), "TIRED DISK");
    EXPECT_EQ(m->ataDisks.at("tired")->commandCounts()[0xEC], 1u);
    closeDeviceHandle(handle);
    simUninstallMachine();
}

// The inquiry data of a port as the machine file gives it, read back through the system's own request.
TEST_F(DeviceMachineFileTest, PortAnswersItsInquiryData) {
    std::filesystem::path directory = std::filesystem::temp_directory_path();
    std::ofstream(directory / "vlmide-inquiry-test.hex") << "# a removable disk\n00 80 # type, RMB\n";
    std::string error;
    auto m = simLoadMachineText(R"({
      "windows": {"major": 5, "minor": 1},
      "scsiPorts": [{"port": 0, "driver": "atapi"}],
      "scsiAdapters": [{"port": 0, "inquiry": {"buses": [
        [{"target": 1, "type": "cdrom", "removable": true, "claimed": true, "vendor": "VELMAR", "product": "DVD",
          "revision": "1.2"},
         {"target": 1, "lun": 1, "path": 5, "hex": "07 00 00"}],
        [],
        [{"target": 0, "hexFile": "vlmide-inquiry-test.hex"}]
      ]}}]
    })",
                                directory.string(), error);
    std::filesystem::remove(directory / "vlmide-inquiry-test.hex");
    ASSERT_NE(m, nullptr) << error;
    ASSERT_EQ(simInstallMachine(m.get()), 0u);
    HANDLE port = INVALID_HANDLE_VALUE;
    ASSERT_EQ(openFile("\\\\.\\Scsi0:", &port), 0u);
    std::vector<BYTE> buffer(kInquiryBufferSize, 0xEE);
    ASSERT_EQ(inquiryData(port, kInquiryBufferSize, buffer.data()), 0u);
    const BYTE* b = buffer.data();
    EXPECT_EQ(b[kInquiryNumberOfBuses], 3);
    EXPECT_EQ(readLe32(b, inquiryBusOffsetAt(1)), 0u) << "an empty bus";
    DWORD first = readLe32(b, inquiryBusOffsetAt(0));
    ASSERT_EQ(first % 8, 0u);
    const BYTE* cd = b + first;
    EXPECT_EQ(cd[kEntryPathId], 0);
    EXPECT_EQ(cd[kEntryTargetId], 1);
    EXPECT_EQ(cd[kEntryLun], 0);
    EXPECT_EQ(cd[kEntryDeviceClaimed], 1);
    EXPECT_EQ(readLe32(cd, kEntryInquiryDataLength), kStandardInquiryLength);
    EXPECT_EQ(cd[kEntryPeripheral], 5);
    EXPECT_EQ(cd[kEntryRemovable], 0x80);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cd + kEntryVendor), 28), "VELMAR  DVD             1.2 ");
    DWORD second = readLe32(cd, kEntryNextInquiryDataOffset);
    ASSERT_EQ(second % 8, 0u);
    ASSERT_GE(second, first + kInquiryEntrySize);
    const BYTE* optical = b + second;
    EXPECT_EQ(optical[kEntryPathId], 5);
    EXPECT_EQ(optical[kEntryLun], 1);
    EXPECT_EQ(readLe32(optical, kEntryInquiryDataLength), 3u);
    EXPECT_EQ(optical[kEntryPeripheral], 7);
    EXPECT_EQ(readLe32(optical, kEntryNextInquiryDataOffset), 0u);
    const BYTE* third = b + readLe32(b, inquiryBusOffsetAt(2));
    EXPECT_EQ(third[kEntryPathId], 2);
    EXPECT_EQ(third[kEntryRemovable], 0x80);
    EXPECT_EQ(readLe32(third, kEntryNextInquiryDataOffset), 0u);

    // A buffer too small for the reply fails the request with the port driver's status.
    EXPECT_EQ(inquiryData(port, 16, buffer.data()), 0xC0000023u);
    closeFile(port);
    simUninstallMachine();
}

struct Refusal {
    const char* json;
    const char* error;  // the start of the message
};

const Refusal kRefusals[] = {
    {R"({"physicalDrives": [{"number": 0, "port": 3}]})", "physicalDrives[0].port: port 3 does not exist"},
    {R"({"scsiPorts": [{"port": 0}], "physicalDrives": [{"number": 0, "port": 256}]})",
     "physicalDrives[0].port: expected a number from 0 to 255"},
    {R"({"scsiPorts": [{"port": 0}], "physicalDrives": [{"number": 0, "port": 0, "frob": 1}]})",
     "physicalDrives[0].frob: unknown field"},
    {R"({"scsiPorts": [{"port": 0}], "physicalDrives": [{"number": 0, "port": 0}, {"number": 0, "port": 0}]})",
     "physicalDrives[1].number: PhysicalDrive0 is given twice"},
    {R"({"scsiPorts": [{"port": 0}], "physicalDrives": [{"number": 0, "port": 0, "disk": "nope"}]})",
     "physicalDrives[0].disk: no disk \"nope\" in ataDisks"},
    {R"({"scsiPorts": [{"port": 0}], "physicalDrives": [{"number": "0", "port": 0}]})",
     "physicalDrives[0].number: expected a number"},
    {R"({"scsiPorts": [{"port": 0}], "physicalDrives": [{"number": 0, "port": 0,
        "faults": [{"request": "SMART_RCV_DRIVE_DATA", "replyHex": "00 02"}]}]})",
     "physicalDrives[0].faults[0].replyHex: a reply of 2 bytes; SMART_RCV_DRIVE_DATA takes 528"},
    {R"({"scsiPorts": [{"port": 0}], "physicalDrives": [{"number": 0, "port": 0,
        "faults": [{"request": "SMART_FROB", "error": 1}]}]})",
     "physicalDrives[0].faults[0].request: expected one of"},
    {R"({"scsiPorts": [{"port": 0}], "physicalDrives": [{"number": 0, "port": 0,
        "faults": [{"request": "IOCTL_SCSI_GET_ADDRESS"}]}]})",
     "physicalDrives[0].faults[0]: give a \"delayMs\", an \"error\" or a \"replyHex\""},
    {R"({"scsiAdapters": [{"port": 1}]})", "scsiAdapters[0].port: port 1 has no scsiPorts entry"},
    {R"({"scsiPorts": [{"port": 3}], "scsiAdapters": [{"port": 300}]})",
     "scsiAdapters[0].port: expected a number from 0 to 255"},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "busType": "floppy"}]})",
     "scsiAdapters[0].busType: expected one of unknown, scsi, atapi, ata, 1394"},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "busType": 256}]})",
     "scsiAdapters[0].busType: expected a number from 0 to 255"},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1}, {"port": 1}]})",
     "scsiAdapters[1].port: port 1 already has a device"},
    {R"({"csmiControllers": [{"port": 1}], "scsiAdapters": [{"port": 1}]})",
     "scsiAdapters[0].port: port 1 already has a device"},
    {R"({"ataDisks": {"a": {"model": "0123456789012345678901234567890123456789X"}}})",
     "ataDisks.a.model: at most 40 characters"},
    {R"({"ataDisks": {"a": {"sectors28": 268435456}}})", "ataDisks.a.sectors28: expected a number from 0 to 268435455"},
    {R"({"ataDisks": {"a": {"transport": "usb"}}})", "ataDisks.a.transport: expected \"parallel\" or \"serial\""},
    {R"({"ataDisks": {"a": {"sataSpeeds": ["3.0"]}}})", "ataDisks.a.sataSpeeds: a parallel disk has no serial speeds"},
    {R"({"ataDisks": {"a": {"transport": "serial", "sataSpeeds": ["12"]}}})", "ataDisks.a.sataSpeeds[0]: expected"},
    {R"({"ataDisks": {"a": {"rotationRate": 1000}}})", "ataDisks.a.rotationRate: 1000 is a reserved value"},
    {R"({"ataDisks": {"a": {"udma": {"supported": 4, "selected": 5}}}})",
     "ataDisks.a.udma.selected: mode 5 is not supported"},
    {R"({"ataDisks": {"a": {"udma": {"supported": 7}}}})", "ataDisks.a.udma.supported: expected a number from 0 to 6"},
    {R"({"ataDisks": {"a": {"mwdma": {"selected": 1}, "udma": {"selected": 2}}}})",
     "ataDisks.a.mwdma.selected: a disk runs one DMA mode"},
    {R"({"ataDisks": {"a": {"identifyHex": "00 01 02"}}})",
     "ataDisks.a.identifyHex: IDENTIFY data of 3 bytes; it is 512"},
    {R"({"ataDisks": {"a": {"identifyFile": "no-such-identify.bin"}}})", "ataDisks.a.identifyFile: cannot read"},
    {R"({"ataDisks": {"a": {"identifyHex": "00", "model": "X"}}})", "ataDisks.a.model: the IDENTIFY data is given raw"},
    {R"({"ataDisks": {"a": {"smart": "bad"}}})", "ataDisks.a.smart: expected one of good, exceeded, failing"},
    {R"({"ataDisks": {"a": {"smart": {"verdict": "good", "error": 5}}}})", "ataDisks.a.smart: an error is given only"},
    {R"({"ataDisks": {"a": {"logs": [{"address": 182, "hex": "00 01"}]}}})", "ataDisks.a.logs[0]: a log of 2 bytes"},
    {R"({"ataDisks": {"a": {"logs": [{"address": 256, "hex": "00"}]}}})",
     "ataDisks.a.logs[0].address: expected a number from 0 to 255"},
    {R"({"ataDisks": {"a": {"quirks": {"identifyNoData": 1}}}})",
     "ataDisks.a.quirks.identifyNoData: expected true or false"},
    {R"({"ataDisks": {"a": {"quirks": {"fast": true}}}})", "ataDisks.a.quirks.fast: unknown field"},
    {R"({"ataDisks": []})", "ataDisks: expected an object of disks by name"},
    {R"({"csmiControllers": [{"port": 1, "phys": [{"disk": "ghost"}]}]})",
     "csmiControllers[0].phys[0].disk: no disk \"ghost\""},
    {R"({"csmiControllers": [{"port": 1, "adapterBusType": "floppy"}]})",
     "csmiControllers[0].adapterBusType: expected one of"},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"lun": 0}]]}}]})",
     "scsiAdapters[0].inquiry.buses[0][0].target: "},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0, "type": "tape"}]]}}]})",
     "scsiAdapters[0].inquiry.buses[0][0].type: expected one of directAccess, cdrom"},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0, "type": 32}]]}}]})",
     "scsiAdapters[0].inquiry.buses[0][0].type: "},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0, "vendor": "NINE CHAR"}]]}}]})",
     "scsiAdapters[0].inquiry.buses[0][0].vendor: at most 8 characters"},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0, "hex": "05", "type": 5}]]}}]})",
     "scsiAdapters[0].inquiry.buses[0][0]: give the inquiry data as fields or as raw bytes"},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0, "hexFile": "no-such.hex"}]]}}]})",
     "scsiAdapters[0].inquiry.buses[0][0].hexFile: cannot read"},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": {}}}]})",
     "scsiAdapters[0].inquiry.buses: "},
    {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0, "hex": "%BIG%"}]]}}]})",
     "scsiAdapters[0].inquiry: the inquiry data does not fit"},
};

TEST(DeviceMachineFileRefusals, NameThePlace) {
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.json);
        std::string error;
        std::string text = r.json;
        if (text.find("%BIG%") != std::string::npos) text.replace(text.find("%BIG%"), 5, std::string(2 * 4096, '0'));
        EXPECT_EQ(simLoadMachineText(text, "", error), nullptr);
        EXPECT_EQ(error.compare(0, std::strlen(r.error), r.error), 0) << error;
    }
}

}  // namespace
