// Start-up of the largest machine for valgrind's callgrind: loading the machine from its file text
// (simLoadMachineText) and starting the sub-service on it (startSubService, on the host's thread) are the two
// functions scripts/bench.sh counts; the second is given as instructions and as a ratio to the first.
#include <cstdio>
#include <string>

#include "bench_machine.h"
#include "entry/sub_service.h"

int main() {
    BenchSubService service;
    std::string message;
    if (!benchStart(&SubServiceControl, benchLargestMachineText(), &service, &message)) {
        std::fprintf(stderr, "startup_instructions: %s\n", message.c_str());
        return 1;
    }
    unsigned controllers = 0, disks = 0, logicalDrives = 0;
    bool romVersion = false;
    for (const ControllerRecord* c = subServiceContext()->dataSet.controllers; c != nullptr; c = c->next) {
        ++controllers;
        for (const AtaDiskRecord* d = c->disks; d != nullptr; d = d->next) ++disks;
        for (const LogicalDriveRecord* l = c->logicalDrives; l != nullptr; l = l->next) ++logicalDrives;
        if (c->kind == kKindXideRaid && c->published.firmwareVersion[0] != '\0') romVersion = true;
    }
    benchStop(&service);
    std::printf("controllers %u disks %u logical drives %u option ROM version %s\n", controllers, disks, logicalDrives,
                romVersion ? "found" : "not found");
    // 31 controllers of channel pairs, the CSMI and the XIDE controller; 248 + 32 + 4 disks.
    return controllers == 33 && disks == 284 && romVersion ? 0 : 1;
}
