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
    if (!benchStart(&SubServiceControl, benchLargestMachineText(""), &service, &message)) {
        std::fprintf(stderr, "startup_instructions: %s\n", message.c_str());
        return 1;
    }
    unsigned controllers = 0, disks = 0;
    for (const ControllerRecord* c = subServiceContext()->dataSet.controllers; c != nullptr; c = c->next) {
        ++controllers;
        for (const AtaDiskRecord* d = c->disks; d != nullptr; d = d->next) ++disks;
    }
    benchStop(&service);
    std::printf("controllers %u disks %u\n", controllers, disks);
    return 0;
}
