#include "event_words.h"

#include "dataset/registry_tree.h"
#include "platform/windows_words.h"
#include "platform/event_codes.h"

std::string eventMeaning(uint32_t code) {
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
        default: return "";
    }
}
