// A fixed amount of work for valgrind's callgrind: start-up on a zero-latency machine, then a number of refreshes
// run directly, as the worker runs them under the mutex. scripts/bench.sh counts the instructions inside
// refresh() (--toggle-collect) and those of them spent in the simulated machine's device calls, and divides by
// refreshes times polled disks.
//   refresh_instructions DISKS SSD_EVERY REFRESHES
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_machine.h"
#include "entry/sub_service.h"
#include "health/refresh.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: refresh_instructions DISKS SSD_EVERY REFRESHES\n");
        return 2;
    }
    const unsigned disks = unsigned(std::strtoul(argv[1], nullptr, 10));
    const unsigned ssdEvery = unsigned(std::strtoul(argv[2], nullptr, 10));
    const unsigned refreshes = unsigned(std::strtoul(argv[3], nullptr, 10));
    BenchSubService service;
    std::string message;
    if (!benchStart(&SubServiceControl, benchMachineText(disks, ssdEvery, 0), &service, &message)) {
        std::fprintf(stderr, "refresh_instructions: %s\n", message.c_str());
        return 1;
    }
    DataSet* dataSet = &subServiceContext()->dataSet;
    unsigned polled = 0;
    for (const ControllerRecord* c = dataSet->controllers; c != nullptr; c = c->next)
        for (const AtaDiskRecord* d = c->disks; d != nullptr; d = d->next) polled += d->pollStatus != 0;
    for (unsigned i = 0; i < refreshes; ++i) refresh(dataSet, false);
    benchStop(&service);
    std::printf("polled %u\n", polled);
    return polled == disks ? 0 : 1;
}
