// The sub-service's single control block and the operations of the host side and the worker.
#pragma once

#include "dataset/records.h"
#include "dataset/worker_status.h"

// WorkerCommand: what the handshake hands the worker.
// What the command word holds when no command is pending: a hand-over the host gave up on is left so.
constexpr DWORD kCommandNone = 0;
constexpr DWORD kCommandBegin = 1;
constexpr DWORD kCommandStartPolling = 2;
constexpr DWORD kCommandStopPolling = 3;
constexpr DWORD kCommandExit = 4;
constexpr DWORD kCommandPollNow = 5;

// Control codes of SubServiceControl.
constexpr WORD kControlNothing = 0;
constexpr WORD kControlStart = 1;
constexpr WORD kControlStartPolling = 2;
constexpr WORD kControlStopPolling = 3;
constexpr WORD kControlStop = 4;
constexpr WORD kControlPollNow = 5;

constexpr DWORD kHandshakeWaitMs = 5000;
constexpr DWORD kMutexWaitMs = 1000;

constexpr char kConfigSubkey[] = "VLMIDE";
constexpr char kConfigTimeout[] = "Timeout";
constexpr char kDataSetMutexName[] = "VelmarTelvaneIDEDataSetMutex";
constexpr char kCollectEventName[] = "VelmarTelvaneIDECollectSem";

struct SubServiceContext {
    HANDLE commandEvent;      // unnamed auto-reset: the host hands the worker a command
    DWORD commandCode;        // the command being handed over; 0 when none is pending
    HANDLE acknowledgeEvent;  // unnamed auto-reset: the worker has dealt with a command
    DWORD commandResult;      // written by the worker before it signals acknowledgeEvent
    HANDLE workerThread;
    DWORD timeoutMs;  // the poll interval, "Timeout"
    DataSet dataSet;
    // The worker's status record: the start-up's refresh is entered here, the worker owns it afterwards.
    WorkerStatusPublished status;
    // The hand-over as one word, written by the host and read by the worker in one access: the high half numbers
    // the hand-over, the low half is the command (commandCode's value). The worker acknowledges with the number it
    // read, so that an acknowledgement that comes after the host gave up never answers the next hand-over, and a
    // wake for a hand-over it has already dealt with runs nothing again.
    uint64_t handOver;
    DWORD acknowledgedSequence;
};

struct HandOver {
    DWORD sequence;
    DWORD command;
};
HandOver loadHandOver(const SubServiceContext* context);
void storeHandOver(SubServiceContext* context, HandOver handOver);

// The one instance of the loaded library, all zero at load.
SubServiceContext* subServiceContext();

DWORD startSubService(SubServiceContext* context, HKEY* hostKey);
DWORD sendWorkerCommand(SubServiceContext* context, DWORD command);
DWORD stopSubService(SubServiceContext* context);
DWORD WINAPI workerMain(LPVOID context);
// Steps that follow a start-up with monitored disks: the two events, the worker, and command 1.
DWORD launchWorker(SubServiceContext* context);

// The worker side of the handshake's shared fields; both sides go through these.
DWORD loadShared(const DWORD& field);
void storeShared(DWORD& field, DWORD value);

extern "C"
#if defined(_WIN32)
    __declspec(dllexport)
#else
    __attribute__((visibility("default")))
#endif
        DWORD SubServiceControl(WORD code, void* parameter);
