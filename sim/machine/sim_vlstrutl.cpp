#include "machine/sim_vlstrutl.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "machine/sim_os.h"

namespace {
std::mutex gEventsLock;
std::vector<SimEvent> gEvents;
std::atomic<bool> gEcho{false};

DWORD machineReadPhysMem(DWORD address, DWORD length, void* buffer);
DWORD machineGetPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot);
const SimVlstrutlCalls kMachineVlstrutlCalls = {machineReadPhysMem, machineGetPciIdeSlot};
std::atomic<const SimVlstrutlCalls*> gVlstrutlCalls{&kMachineVlstrutlCalls};
}  // namespace

const SimVlstrutlCalls* simMachineVlstrutlCalls() { return &kMachineVlstrutlCalls; }
void simSetVlstrutlCalls(const SimVlstrutlCalls* calls) { gVlstrutlCalls.store(calls ? calls : &kMachineVlstrutlCalls); }

extern "C" DWORD SimReadPhysMem(DWORD address, DWORD length, void* buffer) {
    return gVlstrutlCalls.load()->readPhysMem(address, length, buffer);
}

extern "C" DWORD SimGetPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot) {
    return gVlstrutlCalls.load()->getPciIdeSlot(bus, device, function, slot);
}

extern "C" DWORD SimVlmMgmtReportError(DWORD code, const char* text, DWORD number) {
    SimEvent event;
    event.code = code;
    event.hasText = text != nullptr;
    if (text) event.text = text;
    event.number = number;
    std::lock_guard<std::mutex> guard(gEventsLock);
    if (gEcho.load()) {
        // One line per event, under the lock so that lines from two threads never interleave.
        if (text)
            std::fprintf(stderr, "vlstrutl event 0x%08X \"%s\" %u\n", static_cast<unsigned>(code), text,
                         static_cast<unsigned>(number));
        else
            std::fprintf(stderr, "vlstrutl event 0x%08X null %u\n", static_cast<unsigned>(code),
                         static_cast<unsigned>(number));
    }
    gEvents.push_back(std::move(event));
    return 0;
}

namespace {
DWORD machineReadPhysMem(DWORD address, DWORD length, void* buffer) {
    SimMachine* machine = simCurrentMachine();
    if (!machine) return ERROR_INVALID_FUNCTION;
    if (!buffer) return ERROR_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> counts(machine->countsLock);
        machine->physicalMemoryReads[address]++;
    }
    std::lock_guard<std::mutex> guard(machine->stateLock);
    auto failing = machine->physicalMemoryReadErrors.find(address);
    if (failing != machine->physicalMemoryReadErrors.end()) return failing->second;
    // The window that starts at or below the address is the only one that can hold it: windows do not overlap.
    auto window = machine->physicalMemory.upper_bound(address);
    if (window == machine->physicalMemory.begin()) return ERROR_INVALID_PARAMETER;
    --window;
    uint64_t offset = uint64_t(address) - window->first;
    if (offset + length > window->second.size()) return ERROR_INVALID_PARAMETER;
    if (length) std::memcpy(buffer, window->second.data() + offset, length);
    return 0;
}

DWORD machineGetPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot) {
    if (!slot) return ERROR_INVALID_PARAMETER;
    SimMachine* machine = simCurrentMachine();
    if (!machine) return ERROR_FILE_NOT_FOUND;
    std::lock_guard<std::mutex> guard(machine->stateLock);
    auto found = machine->pciSlots.find((uint32_t(bus) << 16) | (uint32_t(device) << 8) | function);
    if (found == machine->pciSlots.end()) return ERROR_FILE_NOT_FOUND;
    *slot = found->second;
    return 0;
}
}  // namespace

std::vector<SimEvent> simEvents() {
    std::lock_guard<std::mutex> guard(gEventsLock);
    return gEvents;
}

std::vector<SimEvent> simTakeEvents() {
    std::lock_guard<std::mutex> guard(gEventsLock);
    std::vector<SimEvent> taken;
    taken.swap(gEvents);
    return taken;
}

void simClearEvents() {
    std::lock_guard<std::mutex> guard(gEventsLock);
    gEvents.clear();
}

void simEchoEvents(bool on) { gEcho.store(on); }
