#include "system_fixture.h"

#include <algorithm>
#include <cstdio>

#include "dataset/record_lists.h"
#include "entry/sub_service.h"

std::string eventLine(DWORD code, const char* text, DWORD number) {
    char line[256];
    std::snprintf(line, sizeof line, "0x%08X %s %u", code, text ? (std::string("\"") + text + "\"").c_str() : "-",
                  number);
    return line;
}

std::vector<std::string> SystemTest::takeEvents() {
    std::vector<std::string> lines;
    for (const SimEvent& e : simEvents())
        lines.push_back(eventLine(e.code, e.hasText ? e.text.c_str() : nullptr, e.number));
    simClearEvents();
    return lines;
}

std::vector<BYTE> readValue(const char* keyPath, const char* valueName, LONG* result) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key);
    std::vector<BYTE> bytes;
    if (r == ERROR_SUCCESS) {
        DWORD size = 0, type = 0;
        r = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size);
        if (r == ERROR_SUCCESS) {
            bytes.resize(size);
            r = RegQueryValueExA(key, valueName, nullptr, &type, bytes.data(), &size);
        }
        RegCloseKey(key);
    }
    if (result) *result = r;
    if (r != ERROR_SUCCESS) bytes.clear();
    return bytes;
}

std::vector<std::string> valueNames(const char* keyPath) {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        char name[128];
        DWORD length = sizeof name;
        if (RegEnumValueA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    RegCloseKey(key);
    std::sort(names.begin(), names.end());
    return names;
}

bool keyExists(const char* keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

ControllerRecord* addController(DataSet* dataSet, BYTE index, DWORD kind) {
    ControllerRecord* c = nullptr;
    EXPECT_EQ(createController(&c), 0u);
    c->published.controllerIndex = index;
    c->kind = kind;
    dataSet->controllers = insertController(dataSet->controllers, c);
    return c;
}

AtaDiskRecord* addDisk(ControllerRecord* controller) {
    AtaDiskRecord* d = nullptr;
    EXPECT_EQ(createAtaDisk(controller->published.controllerIndex, &d), 0u);
    controller->disks = insertByIndex(controller->disks, d);
    return d;
}

AtapiDeviceRecord* addAtapiDevice(ControllerRecord* controller, BYTE deviceIndex) {
    AtapiDeviceRecord* a = nullptr;
    EXPECT_EQ(createAtapiDevice(controller->published.controllerIndex, &a), 0u);
    a->published.deviceIndex = deviceIndex;
    controller->atapiDevices = insertByIndex(controller->atapiDevices, a);
    return a;
}

LogicalDriveRecord* addLogicalDrive(ControllerRecord* controller, BYTE driveIndex) {
    LogicalDriveRecord* l = nullptr;
    EXPECT_EQ(createLogicalDrive(controller->published.controllerIndex, &l), 0u);
    l->published.logicalDriveIndex = driveIndex;
    controller->logicalDrives = insertByIndex(controller->logicalDrives, l);
    return l;
}

void endWorker(SubServiceContext* context) {
    if (context->workerThread != nullptr) {
        if (WaitForSingleObject(context->workerThread, 0) == WAIT_TIMEOUT) stopSubService(context);
        WaitForSingleObject(context->workerThread, 5000);
        CloseHandle(context->workerThread);
    }
    if (context->commandEvent) CloseHandle(context->commandEvent);
    if (context->acknowledgeEvent) CloseHandle(context->acknowledgeEvent);
    releaseControllers(context->dataSet.controllers);
}
