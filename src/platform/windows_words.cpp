#include "platform/windows_words.h"

#include "platform/event_codes.h"

namespace {

struct Name {
    uint32_t number;
    const char* name;
};

// The errors of the registry, synchronisation, device and memory functions that the sub-service, its libraries
// and the tools call, with the numbers Windows gives them.
const Name kErrors[] = {
    {0, "ERROR_SUCCESS"},
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {13, "ERROR_INVALID_DATA"},
    {14, "ERROR_OUTOFMEMORY"},
    {21, "ERROR_NOT_READY"},
    {23, "ERROR_CRC"},
    {24, "ERROR_BAD_LENGTH"},
    {31, "ERROR_GEN_FAILURE"},
    {50, "ERROR_NOT_SUPPORTED"},
    {55, "ERROR_DEV_NOT_EXIST"},
    {87, "ERROR_INVALID_PARAMETER"},
    {121, "ERROR_SEM_TIMEOUT"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {123, "ERROR_INVALID_NAME"},
    {161, "ERROR_BAD_PATHNAME"},
    {183, "ERROR_ALREADY_EXISTS"},
    {234, "ERROR_MORE_DATA"},
    {258, "WAIT_TIMEOUT"},
    {259, "ERROR_NO_MORE_ITEMS"},
    {288, "ERROR_NOT_OWNER"},
    {998, "ERROR_NOACCESS"},
    {1009, "ERROR_BADDB"},
    {1010, "ERROR_BADKEY"},
    {1011, "ERROR_CANTOPEN"},
    {1012, "ERROR_CANTREAD"},
    {1013, "ERROR_CANTWRITE"},
    {1015, "ERROR_REGISTRY_CORRUPT"},
    {1018, "ERROR_KEY_DELETED"},
    {1021, "ERROR_CHILD_MUST_BE_VOLATILE"},
    {1117, "ERROR_IO_DEVICE"},
    {1167, "ERROR_DEVICE_NOT_CONNECTED"},
    {1168, "ERROR_NOT_FOUND"},
    {1450, "ERROR_NO_SYSTEM_RESOURCES"},
    {1460, "ERROR_TIMEOUT"},
    {1784, "ERROR_INVALID_USER_BUFFER"},
};

const Name kWaits[] = {
    {0, "WAIT_OBJECT_0"},
    {0x80, "WAIT_ABANDONED_0"},
    {0x102, "WAIT_TIMEOUT"},
    {0xFFFFFFFFu, "WAIT_FAILED"},
};

const Name kRegistryTypes[] = {
    {0, "REG_NONE"},  {1, "REG_SZ"},       {2, "REG_EXPAND_SZ"}, {3, "REG_BINARY"},
    {4, "REG_DWORD"}, {7, "REG_MULTI_SZ"}, {11, "REG_QWORD"},
};

template <size_t N>
const char* find(const Name (&table)[N], uint32_t number) {
    for (const Name& n : table)
        if (n.number == number) return n.name;
    return nullptr;
}

std::string withName(uint32_t number, const char* name) {
    return name == nullptr ? std::to_string(number) : std::to_string(number) + " " + name;
}

}  // namespace

const char* windowsErrorName(uint32_t error) { return find(kErrors, error); }
const char* waitResultName(uint32_t wait) { return find(kWaits, wait); }
const char* registryTypeWord(uint32_t type) { return find(kRegistryTypes, type); }

const char* eventNumberName(uint32_t code, uint32_t number) {
    switch (code) {
        case kEventUnknownCommand: return nullptr;
        case kEventTimeoutWrongType: return registryTypeWord(number);
        case kEventMutexNotObtained:
        case kEventWaitUnexpected:
        case kEventNoAcknowledge: return waitResultName(number);
        default: return windowsErrorName(number);
    }
}
const char* eventCodeMeaning(uint32_t code) {
    switch (code) {
        case kEventSystemKeyNotOpened: return "HKLM\\SYSTEM could not be opened";
        case kEventKeyNotCreated: return "a key could not be created";
        case kEventKeyNotOpened: return "a key could not be opened";
        case kEventTimeoutNotRead: return "\"Timeout\" could not be read";
        case kEventTimeoutWrongType: return "\"Timeout\" is not a REG_DWORD";
        case kEventEventNotCreated: return "an event could not be created";
        case kEventCommandNotSignalled: return "the command event could not be signalled";
        case kEventMutexNotCreated: return "the data-set mutex could not be created";
        case kEventThreadNotCreated: return "the worker thread could not be created";
        case kEventExitFailed: return "the worker did not take the stop command";
        case kEventMutexNotObtained: return "the data-set mutex was not obtained; the poll was skipped";
        case kEventWaitUnexpected: return "the worker's wait answered unexpectedly";
        case kEventNoAcknowledge: return "the worker did not acknowledge a command";
        case kEventUnknownCommand: return "the worker was handed an unknown command";
        default: return nullptr;
    }
}

std::string windowsErrorText(uint32_t error) { return withName(error, windowsErrorName(error)); }
std::string waitResultText(uint32_t wait) { return withName(wait, waitResultName(wait)); }
