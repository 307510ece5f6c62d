// Events, mutexes, waits and threads, checked through the public Win32 calls only, so that the same cases run
// over the project's layer and, under Wine, over real kernel objects.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "vlwin32.h"

#define EXPECT_LAST_ERROR(code) EXPECT_EQ(static_cast<DWORD>(code), GetLastError())

namespace {

// Object names are per test, so that no test meets another's objects.
std::string objectName(const char* suffix) {
    return std::string("VlmideTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
           "." + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + suffix;
}

struct WaitContext {
    HANDLE object;
    DWORD timeout;
    std::atomic<int>* released;
};

// Exit code: the wait's result.
DWORD WINAPI waitOnce(LPVOID parameter) {
    WaitContext* c = static_cast<WaitContext*>(parameter);
    DWORD result = WaitForSingleObject(c->object, c->timeout);
    if (result == WAIT_OBJECT_0) {
        ++*c->released;
    }
    return result;
}

TEST(Events, AutoResetReleasesExactlyOneWaiterPerSet) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    std::atomic<int> released{0};
    WaitContext context{event, 20000, &released};
    HANDLE waiters[2];
    for (HANDLE& w : waiters) {
        w = CreateThread(nullptr, 0, waitOnce, &context, 0, nullptr);
        ASSERT_NE(nullptr, w);
    }
    Sleep(50);
    ASSERT_TRUE(SetEvent(event));
    DWORD first = WaitForMultipleObjects(2, waiters, FALSE, 20000);
    ASSERT_LT(first, 2u);
    // The other waiter stays blocked: one set released one thread and the event went back to unsignalled.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiters[1 - first], 200));
    EXPECT_EQ(1, released.load());

    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiters[1 - first], 20000));
    EXPECT_EQ(2, released.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    for (HANDLE w : waiters) {
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeThread(w, &code));
        EXPECT_EQ(WAIT_OBJECT_0, code);
        CloseHandle(w);
    }
    CloseHandle(event);
}

TEST(Events, ManualResetReleasesEveryWaiterAndStaysSet) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    std::atomic<int> released{0};
    WaitContext context{event, 20000, &released};
    HANDLE waiters[3];
    for (HANDLE& w : waiters) {
        w = CreateThread(nullptr, 0, waitOnce, &context, 0, nullptr);
        ASSERT_NE(nullptr, w);
    }
    Sleep(50);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, waiters, TRUE, 20000));
    EXPECT_EQ(3, released.load());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    for (HANDLE w : waiters) {
        CloseHandle(w);
    }
    CloseHandle(event);
}

TEST(Events, InitialStateAndKindDecideWhatPollsSee) {
    struct Case {
        BOOL manual;
        BOOL initial;
        DWORD firstPoll;
        DWORD secondPoll;
    };
    const Case cases[] = {
        {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
        HANDLE event = CreateEventA(nullptr, c.manual, c.initial, nullptr);
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(c.firstPoll, WaitForSingleObject(event, 0));
        EXPECT_EQ(c.secondPoll, WaitForSingleObject(event, 0));
        CloseHandle(event);
    }
}

struct NamedKind {
    const char* label;
    HANDLE (*create)(const char* name);
    HANDLE (*open)(const char* name);
};

HANDLE createEvent(const char* name) { return CreateEventA(nullptr, TRUE, FALSE, name); }
HANDLE openEvent(const char* name) { return OpenEventA(EVENT_ALL_ACCESS, FALSE, name); }
HANDLE createMutex(const char* name) { return CreateMutexA(nullptr, FALSE, name); }
HANDLE openMutex(const char* name) { return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name); }

const NamedKind kKinds[] = {{"event", createEvent, openEvent}, {"mutex", createMutex, openMutex}};

TEST(NamedObjects, CreateOpensAnExistingObjectAndSays183) {
    for (const NamedKind& kind : kKinds) {
        SCOPED_TRACE(kind.label);
        std::string name = objectName(kind.label);
        SetLastError(12345);
        HANDLE first = kind.create(name.c_str());
        ASSERT_NE(nullptr, first);
        EXPECT_LAST_ERROR(0);
        HANDLE second = kind.create(name.c_str());
        ASSERT_NE(nullptr, second);
        EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
        EXPECT_NE(first, second);
        HANDLE opened = kind.open(name.c_str());
        ASSERT_NE(nullptr, opened);

        // The name lives while any handle is open.
        CloseHandle(first);
        CloseHandle(second);
        HANDLE third = kind.create(name.c_str());
        EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
        CloseHandle(third);
        CloseHandle(opened);

        SetLastError(0);
        EXPECT_EQ(nullptr, kind.open(name.c_str()));
        EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
        HANDLE fresh = kind.create(name.c_str());
        EXPECT_LAST_ERROR(0);
        CloseHandle(fresh);
    }
}

TEST(NamedObjects, HandlesOfOneNameShareTheObject) {
    std::string name = objectName("shared");
    HANDLE a = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    // The second create's kind and state are ignored: the existing auto-reset, unsignalled event is opened.
    HANDLE b = CreateEventA(nullptr, TRUE, TRUE, name.c_str());
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a, 0));
    ASSERT_TRUE(SetEvent(b));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(b, 0));
    CloseHandle(a);
    CloseHandle(b);

    // Unnamed objects are each their own.
    HANDLE u1 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE u2 = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(SetEvent(u1));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(u2, 0));
    CloseHandle(u1);
    CloseHandle(u2);
}

TEST(NamedObjects, ANameHeldByAnotherTypeIsRefused) {
    std::string mutexName = objectName("mutex");
    std::string eventName = objectName("event");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(nullptr, mutex);
    ASSERT_NE(nullptr, event);

    SetLastError(0);
    EXPECT_EQ(nullptr, CreateEventA(nullptr, TRUE, FALSE, mutexName.c_str()));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, eventName.c_str()));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenEventA(EVENT_ALL_ACCESS, FALSE, mutexName.c_str()));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexA(MUTEX_ALL_ACCESS, FALSE, eventName.c_str()));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);

    // Calls of one type refuse a handle of the other.
    SetLastError(0);
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    CloseHandle(mutex);
    CloseHandle(event);
}

struct MutexProbe {
    HANDLE mutex;
    DWORD pollResult;
    BOOL released;
    DWORD releaseError;
};

// Tries the mutex from another thread: a poll, then a release it may not own.
DWORD WINAPI probeMutex(LPVOID parameter) {
    MutexProbe* p = static_cast<MutexProbe*>(parameter);
    p->pollResult = WaitForSingleObject(p->mutex, 0);
    if (p->pollResult == WAIT_OBJECT_0 || p->pollResult == WAIT_ABANDONED_0) {
        ReleaseMutex(p->mutex);
    }
    SetLastError(0);
    p->released = ReleaseMutex(p->mutex);
    p->releaseError = GetLastError();
    return 0;
}

MutexProbe probeFromAnotherThread(HANDLE mutex) {
    MutexProbe probe{mutex, 0xDEADu, TRUE, 0};
    HANDLE t = CreateThread(nullptr, 0, probeMutex, &probe, 0, nullptr);
    EXPECT_NE(nullptr, t);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 20000));
    CloseHandle(t);
    return probe;
}

TEST(Mutexes, OwnershipIsPerThreadAndRecursive) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 1000));

    MutexProbe busy = probeFromAnotherThread(mutex);
    EXPECT_EQ(WAIT_TIMEOUT, busy.pollResult);
    EXPECT_FALSE(busy.released);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), busy.releaseError);

    // Three acquisitions (the initial one and two waits) need three releases.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WAIT_TIMEOUT, probeFromAnotherThread(mutex).pollResult);
    EXPECT_TRUE(ReleaseMutex(mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_LAST_ERROR(ERROR_NOT_OWNER);

    MutexProbe free = probeFromAnotherThread(mutex);
    EXPECT_EQ(WAIT_OBJECT_0, free.pollResult);
    EXPECT_FALSE(free.released);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), free.releaseError);
    CloseHandle(mutex);
}

TEST(Mutexes, InitialOwnerAppliesOnlyToANewMutex) {
    std::string name = objectName("m");
    HANDLE mine = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(WAIT_OBJECT_0, probeFromAnotherThread(mine).pollResult);
    HANDLE again = CreateMutexA(nullptr, TRUE, name.c_str());
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(again));
    EXPECT_LAST_ERROR(ERROR_NOT_OWNER);
    CloseHandle(again);
    CloseHandle(mine);
}

enum class OwnerEnd { Returns, ExitsThread, IsTerminated };

struct OwnerContext {
    HANDLE mutex;
    HANDLE owned;  // set once the mutex is held
    HANDLE never;  // never set: a terminated owner blocks on it
    OwnerEnd end;
};

DWORD WINAPI ownAndEnd(LPVOID parameter) {
    OwnerContext* c = static_cast<OwnerContext*>(parameter);
    if (WaitForSingleObject(c->mutex, 20000) != WAIT_OBJECT_0) {
        return 1;
    }
    // Nothing of the context is touched once the owner may be terminated: the native layer's emulated
    // TerminateThread lets the thread run on until its next call into the layer, by when the test has moved on.
    OwnerEnd end = c->end;
    HANDLE never = c->never;
    SetEvent(c->owned);
    if (end == OwnerEnd::ExitsThread) {
        ExitThread(42);
    }
    if (end == OwnerEnd::IsTerminated) {
        WaitForSingleObject(never, INFINITE);
    }
    return 42;
}

TEST(Mutexes, AnOwnerThatEndsAbandonsItsMutex) {
    const OwnerEnd ends[] = {OwnerEnd::Returns, OwnerEnd::ExitsThread, OwnerEnd::IsTerminated};
    for (OwnerEnd end : ends) {
        SCOPED_TRACE(static_cast<int>(end));
        HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
        OwnerContext context{mutex, CreateEventA(nullptr, TRUE, FALSE, nullptr),
                             CreateEventA(nullptr, TRUE, FALSE, nullptr), end};
        HANDLE owner = CreateThread(nullptr, 0, ownAndEnd, &context, 0, nullptr);
        ASSERT_NE(nullptr, owner);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(context.owned, 20000));
        if (end == OwnerEnd::IsTerminated) {
            ASSERT_TRUE(TerminateThread(owner, 42));
        }
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owner, 20000));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(owner, &code));
        EXPECT_EQ(42u, code);

        // Reported once, to the wait that takes it over; from then on it is an ordinary owned mutex.
        EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(mutex, 1000));
        EXPECT_TRUE(ReleaseMutex(mutex));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
        EXPECT_TRUE(ReleaseMutex(mutex));
        CloseHandle(owner);
        CloseHandle(context.owned);
        CloseHandle(context.never);
        CloseHandle(mutex);
    }
}

TEST(Mutexes, AbandonmentIsReportedAtTheMutexIndex) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    OwnerContext context{mutex, CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr, OwnerEnd::Returns};
    HANDLE owner = CreateThread(nullptr, 0, ownAndEnd, &context, 0, nullptr);
    ASSERT_NE(nullptr, owner);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(owner, 20000));
    HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE objects[2] = {unset, mutex};
    EXPECT_EQ(WAIT_ABANDONED_0 + 1, WaitForMultipleObjects(2, objects, FALSE, 1000));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(unset);
    CloseHandle(owner);
    CloseHandle(context.owned);
    CloseHandle(mutex);
}

TEST(Waits, TimeoutsAndFailures) {
    HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, unset);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(unset, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(unset, 30));
    HANDLE pair[2] = {unset, unset};
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, pair, FALSE, 30));

    HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : many) {
        h = unset;
    }
    HANDLE withClosed[2] = {unset, closed};
    HANDLE withNull[2] = {nullptr, unset};
    struct Case {
        const char* label;
        DWORD count;
        const HANDLE* handles;
        DWORD error;
    };
    const Case cases[] = {
        {"closed handle", 1, &closed, ERROR_INVALID_HANDLE},
        {"closed handle among others", 2, withClosed, ERROR_INVALID_HANDLE},
        {"null handle", 2, withNull, ERROR_INVALID_HANDLE},
        {"no handles", 0, many, ERROR_INVALID_PARAMETER},
        {"too many handles", MAXIMUM_WAIT_OBJECTS + 1, many, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (BOOL waitAll : {FALSE, TRUE}) {
            SetLastError(0);
            EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, waitAll, 0));
            EXPECT_LAST_ERROR(c.error);
        }
        if (c.count == 1) {
            SetLastError(0);
            EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(c.handles[0], 0));
            EXPECT_LAST_ERROR(c.error);
        }
    }
    // Sixty-four is the limit, not past it.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0));

    SetLastError(0);
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    CloseHandle(unset);
}

TEST(Waits, AnyWaitTakesTheLowestSignalledIndex) {
    HANDLE manual[4];
    HANDLE automatic[4];
    for (int i = 0; i < 4; ++i) {
        manual[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        automatic[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    SetEvent(manual[3]);
    EXPECT_EQ(WAIT_OBJECT_0 + 3, WaitForMultipleObjects(4, manual, FALSE, 0));
    SetEvent(manual[1]);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(4, manual, FALSE, 0));
    SetEvent(manual[0]);
    EXPECT_EQ(WAIT_OBJECT_0 + 0, WaitForMultipleObjects(4, manual, FALSE, 0));

    // Only the winner is consumed.
    SetEvent(automatic[1]);
    SetEvent(automatic[2]);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(4, automatic, FALSE, 0));
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(4, automatic, FALSE, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(4, automatic, FALSE, 0));

    // Waiting for all needs all, and consumes them all at once.
    SetEvent(automatic[0]);
    SetEvent(automatic[1]);
    SetEvent(automatic[2]);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(4, automatic, TRUE, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(automatic[1], 0));
    SetEvent(automatic[1]);
    SetEvent(automatic[3]);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, automatic, TRUE, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(4, automatic, FALSE, 0));
    SetEvent(manual[2]);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, manual, TRUE, 0));
    for (int i = 0; i < 4; ++i) {
        CloseHandle(manual[i]);
        CloseHandle(automatic[i]);
    }
}

TEST(Waits, AWaitEndsWhenAnotherThreadSignals) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};
    WaitContext context{event, INFINITE, &released};
    HANDLE waiter = CreateThread(nullptr, 0, waitOnce, &context, 0, nullptr);
    ASSERT_NE(nullptr, waiter);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(waiter, 100));
    SetEvent(event);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(waiter, 20000));
    EXPECT_EQ(1, released.load());
    CloseHandle(waiter);
    CloseHandle(event);
}

struct GateContext {
    HANDLE gate;
    DWORD code;
    bool useExitThread;
    DWORD seenId;
};

DWORD WINAPI passGate(LPVOID parameter) {
    GateContext* c = static_cast<GateContext*>(parameter);
    c->seenId = GetCurrentThreadId();
    WaitForSingleObject(c->gate, INFINITE);
    if (c->useExitThread) {
        ExitThread(c->code);
    }
    return c->code;
}

TEST(Threads, AThreadHandleIsSignalledWithItsExitCodeWhenItEnds) {
    for (bool useExitThread : {false, true}) {
        SCOPED_TRACE(useExitThread ? "ExitThread" : "return");
        GateContext context{CreateEventA(nullptr, TRUE, FALSE, nullptr), useExitThread ? 0x55u : 0x1234u, useExitThread,
                            0};
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, passGate, &context, 0, &id);
        ASSERT_NE(nullptr, thread);
        EXPECT_NE(0u, id);
        EXPECT_NE(GetCurrentThreadId(), id);

        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(STILL_ACTIVE, code);
        EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 0));

        SetEvent(context.gate);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 20000));
        EXPECT_EQ(id, context.seenId);
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(context.code, code);
        // Stays signalled.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
        CloseHandle(thread);
        CloseHandle(context.gate);
    }
}

TEST(Threads, ThreadCallsRefuseOtherHandles) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD code = 0;
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(event, &code));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(TerminateThread(event, 1));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

}  // namespace
