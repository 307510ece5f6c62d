// CSMI hot-plug reconciliation: disks pulled from and plugged into the phys of kind 5 controllers, the change
// counts, a disk swapped for another on the same phy, phys the controller no longer lists, and the AtaDisk key
// marked for a reset when the counts disagree (the next publication carries it out).
#include <gtest/gtest.h>

#include "csmi_fixture.h"
#include "device/device_access.h"
#include "health/hot_plug.h"
#include "platform/event_codes.h"
#include "vlwin32_test.h"

namespace {

constexpr BYTE kIdentifyCommand = 0xEC;

class HotPlugTest : public CsmiTest {
protected:
    // The registry calls of one publication of the data set.
    unsigned long publicationCalls() {
        const unsigned long before = vlw32RegistryCallCount();
        EXPECT_EQ(publishAll(&dataSet), 0u);
        return vlw32RegistryCallCount() - before;
    }
    void failingPhyInformation(const std::vector<unsigned>& withDisks, bool reset);

    // True when the pass marked the AtaDisk key for a reset. Reconciliation itself leaves the key and its values
    // as they are; a marked reset is carried out here as the next publication does it, so that every pass is
    // judged on its own.
    bool ataDiskKeyWasReset() {
        EXPECT_TRUE(markStillThere()) << "reconciliation leaves the published values alone";
        const bool due = ataDiskResetDue();
        if (due) {
            EXPECT_EQ(publishAll(&dataSet), 0u);
            EXPECT_FALSE(ataDiskResetDue()) << "the publication carried the reset out";
            EXPECT_FALSE(markStillThere()) << "the publication empties the key before it writes the disks";
            markAtaDiskKey();
        }
        return due;
    }
    static bool markStillThere() {
        std::vector<std::string> names = valueNames(ataDiskKey().c_str());
        return std::find(names.begin(), names.end(), "Mark") != names.end();
    }
};

TEST_F(HotPlugTest, PulledDiskIsMissedOnceThenRemoved) {
    auto controller = addCsmi(2, 4, {0, 2});
    discover();
    ControllerRecord* c = controllerAt(0);
    ASSERT_EQ(disksOf(c).size(), 2u);
    markAtaDiskKey();
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u) << "nothing moved since discovery";
    EXPECT_FALSE(ataDiskKeyWasReset());

    const BYTE pulledIndex = diskWithSerial(c, "P2D2")->published.diskIndex;
    const unsigned closesBefore = controller->counters().closes;
    change("csmiPull", {{"port", 2}, {"phy", 2}});

    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u) << "the phy's change count moved";
    AtaDiskRecord* missed = diskWithSerial(c, "P2D2");
    ASSERT_NE(missed, nullptr) << "one miss keeps the record";
    EXPECT_EQ(missed->handle->phyPresence, kPhyMissedOnce);
    EXPECT_EQ(missed->published.diskIndex, pulledIndex);
    EXPECT_TRUE(ataDiskKeyWasReset()) << "first miss: one attached device, two records";

    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_EQ(diskWithSerial(c, "P2D2"), nullptr) << "second miss removes the record";
    EXPECT_EQ(disksOf(c).size(), 1u);
    EXPECT_EQ(controller->counters().closes, closesBefore + 1) << "its handle is closed";
    EXPECT_TRUE(ataDiskKeyWasReset()) << "the removing pass still saw two records";

    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
    EXPECT_FALSE(ataDiskKeyWasReset()) << "counts agree again";
    EXPECT_EQ(controller->counters().malformed, 0u);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(HotPlugTest, DiskBackAfterOneMissKeepsItsRecord) {
    addCsmi(2, 2, {0, 1});
    discover();
    ControllerRecord* c = controllerAt(0);
    AtaDiskRecord* disk = diskWithSerial(c, "P2D1");
    ASSERT_NE(disk, nullptr);
    const BYTE index = disk->published.diskIndex;
    markAtaDiskKey();

    change("csmiPull", {{"port", 2}, {"phy", 1}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_TRUE(ataDiskKeyWasReset());
    change("csmiPlug", {{"port", 2}, {"phy", 1}, {"disk", "P2D1"}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u) << "the change count moved again";
    EXPECT_EQ(diskWithSerial(c, "P2D1"), disk) << "the same record";
    EXPECT_EQ(disk->published.diskIndex, index);
    EXPECT_EQ(disk->handle->phyPresence, kPhyPresent);
    EXPECT_EQ(disk->handle->phyChangeCount, 2);
    EXPECT_FALSE(ataDiskKeyWasReset()) << "two attached devices, two records";
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
}

TEST_F(HotPlugTest, DiskPluggedIntoAFreePhyIsBuiltWithTheNextIndex) {
    auto controller = addCsmi(3, 4, {0});
    machine.ataDisks["fresh"] = csmiSerialDisk("FRESH01");
    discover();
    ControllerRecord* c = controllerAt(0);
    const BYTE lastIndex = disksOf(c).back()->published.diskIndex;
    const DWORD monitored = monitoredDisks(&dataSet);
    markAtaDiskKey();
    controller->resetCounters();

    change("csmiPlug", {{"port", 3}, {"phy", 3}, {"disk", "fresh"}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    AtaDiskRecord* fresh = diskWithSerial(c, "FRESH01");
    ASSERT_NE(fresh, nullptr);
    const AtaDiskPublished& p = fresh->published;
    EXPECT_EQ(p.diskIndex, BYTE(lastIndex + 1));
    EXPECT_EQ(p.devicePosition, 3 + 21);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.condition, 1);
    EXPECT_EQ(fresh->pollStatus, 0) << "CSMI disks are never polled";
    EXPECT_EQ(fresh->handle->phyIndex, 3);
    EXPECT_EQ(fresh->handle->phyPresence, kPhyPresent);
    EXPECT_EQ(fresh->handle->phyChangeCount, 1) << "the count of the pass that built it";
    EXPECT_EQ(monitoredDisks(&dataSet), monitored + 1);
    EXPECT_TRUE(ataDiskKeyWasReset()) << "the pass that finds the device saw one record for two devices";
    EXPECT_EQ(machine.ataDisks["fresh"]->commandCounts()[kIdentifyCommand], 1u);
    SimCsmiCounters counts = controller->counters();
    EXPECT_EQ(counts.requests[kCsmiGetPhyInfo], 1u);
    EXPECT_EQ(counts.requests[kCsmiGetDriverInfo], 1u) << "the new disk's handle";
    EXPECT_EQ(counts.requests[kCsmiStpPassthru], 1u) << "its IDENTIFY";
    EXPECT_EQ(counts.requests.size(), 3u) << "nothing else";

    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u) << "its own build is no change";
    EXPECT_EQ(fresh->handle->phyChangeCount, 1);
    EXPECT_EQ(machine.ataDisks["fresh"]->commandCounts()[kIdentifyCommand], 1u) << "not identified again";
    EXPECT_FALSE(ataDiskKeyWasReset());

    // Pulled for good: the record goes, and the counter that only grows keeps the disk counted.
    change("csmiPull", {{"port", 3}, {"phy", 3}});
    reconcileHotPlug(&dataSet);
    reconcileHotPlug(&dataSet);
    EXPECT_EQ(diskWithSerial(c, "FRESH01"), nullptr);
    EXPECT_EQ(monitoredDisks(&dataSet), monitored + 1);
    change("csmiPlug", {{"port", 3}, {"phy", 3}, {"disk", "fresh"}});
    reconcileHotPlug(&dataSet);
    AtaDiskRecord* back = diskWithSerial(c, "FRESH01");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->published.diskIndex, BYTE(lastIndex + 2)) << "a disk back after its removal is a new disk";
    EXPECT_EQ(monitoredDisks(&dataSet), monitored + 2);
}

TEST_F(HotPlugTest, FirstCheckAfterStartUpStoresTheChangeCounts) {
    auto controller = addCsmi(2, 3, {0, 2});
    controller->change([](SimCsmiDescription& d) {
        d.phys[0].changeCount = 7;
        d.phys[1].changeCount = 9;  // no disk there: nothing to store
    });
    discover();
    markAtaDiskKey();
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u) << "discovery stored 0";
    EXPECT_FALSE(ataDiskKeyWasReset()) << "every attached phy has its disk";
    EXPECT_EQ(disksOf(controllerAt(0))[0]->handle->phyChangeCount, 7);
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);

    change("csmiPhyChangeCount", {{"port", 2}, {"phy", 2}, {"by", 255}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_EQ(disksOf(controllerAt(0))[1]->handle->phyChangeCount, 255);
    EXPECT_FALSE(ataDiskKeyWasReset());
}

// A failed phy information read counts nothing as attached and changes no disk.
void HotPlugTest::failingPhyInformation(const std::vector<unsigned>& withDisks, bool reset) {
    auto controller = addCsmi(2, 2, withDisks);
    discover();
    ControllerRecord* c = controllerAt(0);
    ASSERT_NE(c, nullptr);
    const size_t disks = disksOf(c).size();
    controller->change([](SimCsmiDescription& d) { d.failures[kCsmiGetPhyInfo] = {0, kCsmiStatusFailed}; });
    markAtaDiskKey();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
        EXPECT_EQ(ataDiskKeyWasReset(), reset) << "pass " << pass;
        EXPECT_EQ(disksOf(c).size(), disks) << "no miss is counted without an answer";
    }
    for (AtaDiskRecord* d : disksOf(c)) EXPECT_EQ(d->handle->phyPresence, kPhyPresent);
}

TEST_F(HotPlugTest, FailingPhyInformationWithDisksResetsOnEveryPass) { failingPhyInformation({0, 1}, true); }

TEST_F(HotPlugTest, FailingPhyInformationWithoutDisksDoesNothing) { failingPhyInformation({}, false); }

TEST_F(HotPlugTest, NewDeviceThatCannotBeBuiltIsTriedOnEveryPass) {
    auto controller = addCsmi(2, 2, {0});
    discover();
    markAtaDiskKey();
    // An end device on phy 1 without an ATA device behind it: STP answers "no SATA device", IDENTIFY fails.
    controller->change([](SimCsmiDescription& d) { d.phys[1].deviceType = kCsmiDeviceEnd; });
    for (int pass = 0; pass < 2; ++pass) {
        const SimCsmiCounters before = controller->counters();
        EXPECT_EQ(reconcileHotPlug(&dataSet), 1u) << "a handle was opened";
        EXPECT_TRUE(ataDiskKeyWasReset());
        EXPECT_EQ(disksOf(controllerAt(0)).size(), 1u);
        const SimCsmiCounters after = controller->counters();
        EXPECT_GT(after.opens, before.opens) << "tried again on every pass";
        EXPECT_EQ(after.closes - before.closes, after.opens - before.opens) << "whatever was opened is closed";
        EXPECT_EQ(after.requests.at(kCsmiStpPassthru) - before.requests.at(kCsmiStpPassthru), 1u) << "one IDENTIFY";
    }

    // A handle that cannot be opened: no change, but the counts still disagree.
    controller->change([](SimCsmiDescription& d) { d.openError = ERROR_ACCESS_DENIED; });
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
    EXPECT_TRUE(ataDiskKeyWasReset());
}

TEST_F(HotPlugTest, PhysBeyondTheRepliesRoomAreNotRead) {
    // 40 phys described and 255 reported: the reply holds 32 entries, and only those are looked at.
    auto controller = addCsmi(2, 40, {0});
    controller->change([](SimCsmiDescription& d) { d.reportedPhyCount = 255; });
    machine.ataDisks["inside"] = csmiSerialDisk("INSIDE31");
    machine.ataDisks["outside"] = csmiSerialDisk("OUTSIDE35");
    discover();
    markAtaDiskKey();
    change("csmiPlug", {{"port", 2}, {"phy", 31}, {"disk", "inside"}});
    change("csmiPlug", {{"port", 2}, {"phy", 35}, {"disk", "outside"}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_TRUE(ataDiskKeyWasReset());
    ASSERT_NE(diskWithSerial(controllerAt(0), "INSIDE31"), nullptr);
    EXPECT_EQ(diskWithSerial(controllerAt(0), "INSIDE31")->published.devicePosition, 31 + 21);
    EXPECT_EQ(diskWithSerial(controllerAt(0), "OUTSIDE35"), nullptr);
    EXPECT_EQ(machine.ataDisks["outside"]->commandCounts()[kIdentifyCommand], 0u) << "never asked";
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u) << "phy 31's record holds its count";
    EXPECT_FALSE(ataDiskKeyWasReset()) << "the device beyond the reply counts for nothing";
    EXPECT_EQ(controller->counters().malformed, 0u);
}

TEST_F(HotPlugTest, OneResetForAllControllersAndOnlyKindFiveLooked) {
    auto first = addCsmi(2, 2, {0}, 0);
    auto second = addCsmi(3, 2, {0}, 1);
    machine.ataDisks["fresh"] = csmiSerialDisk("FRESH02");
    discover();
    ASSERT_EQ(controllerAt(0)->kind, kKindCsmiRaid);
    ASSERT_EQ(controllerAt(1)->kind, kKindCsmiRaid);
    // A controller of another kind with a disk and no phys: never a cause of a reset.
    AtaDiskRecord* plain = addDisk(addController(&dataSet, 9, kKindStandardIde));
    (void)plain;
    markAtaDiskKey();
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
    EXPECT_FALSE(ataDiskKeyWasReset());

    change("csmiPlug", {{"port", 3}, {"phy", 1}, {"disk", "fresh"}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_TRUE(ataDiskKeyWasReset());
    EXPECT_EQ(disksOf(controllerAt(0)).size(), 1u);
    EXPECT_EQ(disksOf(controllerAt(1)).size(), 2u);
    EXPECT_EQ(first->counters().requests[kCsmiGetPhyInfo], 3u) << "discovery's, then one per pass";
    EXPECT_EQ(second->counters().requests[kCsmiGetPhyInfo], 3u);

    // Both controllers disagree in the same pass, and again in the next one (their phy information cannot be
    // read, so no record changes): reconciliation asks the registry for nothing, and the one publication that
    // follows empties the key once.
    const unsigned long calls = publicationCalls();
    for (auto* c : {first.get(), second.get()})
        c->change([](SimCsmiDescription& d) { d.failures[kCsmiGetPhyInfo] = {0, kCsmiStatusFailed}; });
    const unsigned long before = vlw32RegistryCallCount();
    reconcileHotPlug(&dataSet);
    reconcileHotPlug(&dataSet);
    EXPECT_EQ(vlw32RegistryCallCount(), before) << "the key is not touched by a pass";
    EXPECT_TRUE(ataDiskResetDue());
    EXPECT_EQ(publicationCalls(), calls + 1) << "one reset: the key deleted and created instead of opened";
    EXPECT_FALSE(ataDiskResetDue());
    EXPECT_EQ(publicationCalls(), calls) << "nothing is due any more";
    EXPECT_EQ(disksOf(controllerAt(0)).size(), 1u);
    EXPECT_EQ(disksOf(controllerAt(1)).size(), 2u);
}

TEST_F(HotPlugTest, SystemKeyThatCannotBeOpenedIsReportedByThePublicationThatWouldReset) {
    // A hand-built data set whose one CSMI disk is not attached: a first miss, so the counts disagree. The pass
    // itself opens nothing; the publication that would carry the reset out finds HKLM\SYSTEM missing, reports its
    // own failure and the reset's, and the reset stays due.
    auto controller = addCsmi(2, 1, {});
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    ControllerRecord* c = addController(&dataSet, 0, kKindCsmiRaid);
    c->primaryPort = 2;
    ASSERT_EQ(openCsmi(2, kPhyControllerOwn, &c->controllerHandle), 0u);
    AtaDiskRecord* disk = addDisk(c);
    ASSERT_EQ(openCsmi(2, 0, &disk->handle), 0u);
    disk->handle->phyPresence = kPhyPresent;
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM"), ERROR_SUCCESS);
    simClearEvents();

    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
    EXPECT_EQ(disk->handle->phyPresence, kPhyMissedOnce);
    EXPECT_TRUE(takeEvents().empty()) << "a pass reports nothing of the reset";
    EXPECT_TRUE(ataDiskResetDue());
    EXPECT_EQ(publishAll(&dataSet), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{eventLine(kEventSystemKeyNotOpened, nullptr, ERROR_FILE_NOT_FOUND),
                                        eventLine(kEventKeyNotOpened, nullptr, ERROR_FILE_NOT_FOUND)}));
    EXPECT_TRUE(ataDiskResetDue()) << "not carried out";
    EXPECT_EQ(publishAll(&dataSet), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(takeEvents().size(), 2u) << "reported again by every publication that cannot carry it out";
}

// A disk swapped for another between two checks: the phy never looks empty, only its change count moves. The
// device is identified again, and a serial number other than the record's makes a new disk of it.
TEST_F(HotPlugTest, DiskSwappedOnTheSamePhyIsBuiltAsANewDisk) {
    auto controller = addCsmi(2, 2, {0, 1});
    machine.ataDisks["replacement"] = csmiSerialDisk("SWAP01");
    discover();
    ControllerRecord* c = controllerAt(0);
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
    AtaDiskRecord* old = diskWithSerial(c, "P2D1");
    ASSERT_NE(old, nullptr);
    const BYTE lastIndex = disksOf(c).back()->published.diskIndex;
    const DWORD monitored = monitoredDisks(&dataSet);
    markAtaDiskKey();
    const SimCsmiCounters before = controller->counters();

    change("csmiPlug", {{"port", 2}, {"phy", 1}, {"disk", "replacement"}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_EQ(diskWithSerial(c, "P2D1"), nullptr) << "the old record is gone";
    AtaDiskRecord* fresh = diskWithSerial(c, "SWAP01");
    ASSERT_NE(fresh, nullptr) << "built in the same pass";
    EXPECT_EQ(fresh->published.diskIndex, BYTE(lastIndex + 1));
    EXPECT_EQ(fresh->published.devicePosition, 1 + 21);
    EXPECT_EQ(fresh->published.status, 1);
    EXPECT_EQ(fresh->published.condition, 1);
    EXPECT_EQ(fresh->handle->phyIndex, 1);
    EXPECT_EQ(fresh->handle->phyChangeCount, 1) << "the count of the pass that built it";
    EXPECT_EQ(disksOf(c).size(), 2u);
    const SimCsmiCounters after = controller->counters();
    EXPECT_EQ(after.closes - before.closes, after.opens - before.opens)
        << "the old record's handle is closed, and whatever the pass opened but the new record's";
    EXPECT_GT(after.opens, before.opens);
    EXPECT_EQ(monitoredDisks(&dataSet), monitored + 1);
    EXPECT_FALSE(ataDiskKeyWasReset()) << "two devices, two records all along";
    EXPECT_EQ(machine.ataDisks["replacement"]->commandCounts()[kIdentifyCommand], 2u)
        << "once asked through the old record's handle, once for the new record";

    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u) << "its own build is no change";
    EXPECT_EQ(diskWithSerial(c, "SWAP01"), fresh);
    EXPECT_EQ(machine.ataDisks["replacement"]->commandCounts()[kIdentifyCommand], 2u)
        << "no IDENTIFY while the change count stands still";
    EXPECT_EQ(controller->counters().malformed, 0u);
    EXPECT_TRUE(takeEvents().empty());
}

// The same disk reseated: the record stays with its diskIndex and the change count is stored. A device that does
// not answer the IDENTIFY has not told whether it is the same: the record stays, the count is not stored, and
// each pass asks again until it answers.
TEST_F(HotPlugTest, ReseatedDiskOrUnansweredIdentifyKeepsTheRecord) {
    auto controller = addCsmi(2, 2, {0, 1});
    discover();
    ControllerRecord* c = controllerAt(0);
    AtaDiskRecord* disk = diskWithSerial(c, "P2D1");
    ASSERT_NE(disk, nullptr);
    const BYTE index = disk->published.diskIndex;
    const unsigned identifies = machine.ataDisks["P2D1"]->commandCounts()[kIdentifyCommand];

    change("csmiPlug", {{"port", 2}, {"phy", 1}, {"disk", "P2D1"}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_EQ(diskWithSerial(c, "P2D1"), disk) << "the same record";
    EXPECT_EQ(disk->published.diskIndex, index);
    EXPECT_EQ(disk->handle->phyChangeCount, 1);
    EXPECT_EQ(machine.ataDisks["P2D1"]->commandCounts()[kIdentifyCommand], identifies + 1);

    controller->change([](SimCsmiDescription& d) { d.failures[kCsmiStpPassthru] = {0, kCsmiStatusFailed}; });
    machine.ataDisks["other"] = csmiSerialDisk("OTHER01");
    change("csmiPlug", {{"port", 2}, {"phy", 1}, {"disk", "other"}});
    const unsigned stpBefore = controller->counters().requests[kCsmiStpPassthru];
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(reconcileHotPlug(&dataSet), 0u) << "no answer: nothing changed yet";
        EXPECT_EQ(diskWithSerial(c, "P2D1"), disk) << "the record stays";
        EXPECT_EQ(disk->handle->phyChangeCount, 1) << "the count is not taken";
    }
    EXPECT_EQ(controller->counters().requests[kCsmiStpPassthru], stpBefore + 3) << "one IDENTIFY a pass";
    controller->change([](SimCsmiDescription& d) { d.failures.clear(); });
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_EQ(diskWithSerial(c, "P2D1"), nullptr) << "answered: another disk";
    AtaDiskRecord* other = diskWithSerial(c, "OTHER01");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->handle->phyChangeCount, 2);
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
}

// A controller that lists fewer phys than before: a disk on a phy it no longer lists is missed, then removed.
TEST_F(HotPlugTest, DiskOnAPhyNoLongerListedIsMissedThenRemoved) {
    auto controller = addCsmi(2, 4, {0, 3});
    discover();
    ControllerRecord* c = controllerAt(0);
    ASSERT_EQ(disksOf(c).size(), 2u);
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
    markAtaDiskKey();

    change("csmiPhyCount", {{"port", 2}, {"count", 2}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u) << "a first miss changes nothing";
    ASSERT_NE(diskWithSerial(c, "P2D3"), nullptr);
    EXPECT_EQ(diskWithSerial(c, "P2D3")->handle->phyPresence, kPhyMissedOnce);
    EXPECT_TRUE(ataDiskKeyWasReset());
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    EXPECT_EQ(diskWithSerial(c, "P2D3"), nullptr);
    EXPECT_NE(diskWithSerial(c, "P2D0"), nullptr) << "the listed phy keeps its disk";
    EXPECT_TRUE(ataDiskKeyWasReset());
    EXPECT_EQ(reconcileHotPlug(&dataSet), 0u);
    EXPECT_FALSE(ataDiskKeyWasReset()) << "counts agree again: not reset on every wake";

    // Listed again: the device on phy 3 is a new disk.
    const BYTE lastIndex = disksOf(c).back()->published.diskIndex;
    change("csmiPhyCount", {{"port", 2}, {"count", 4}});
    EXPECT_EQ(reconcileHotPlug(&dataSet), 1u);
    ASSERT_NE(diskWithSerial(c, "P2D3"), nullptr);
    EXPECT_GT(diskWithSerial(c, "P2D3")->published.diskIndex, lastIndex);
    EXPECT_EQ(controller->counters().malformed, 0u);
}

TEST_F(HotPlugTest, DiskCounterWrapsAfter256PlugsAndListsStaySorted) {
    auto controller = addCsmi(2, 3, {0, 1});
    machine.ataDisks["cycled"] = csmiSerialDisk("CYCLED");
    discover();
    ControllerRecord* c = controllerAt(0);
    bool wrapped = false;
    BYTE previous = disksOf(c).back()->published.diskIndex;
    for (int plug = 0; plug < 260; ++plug) {
        change("csmiPlug", {{"port", 2}, {"phy", 2}, {"disk", "cycled"}});
        reconcileHotPlug(&dataSet);
        ASSERT_NE(diskWithSerial(c, "CYCLED"), nullptr) << "plug " << plug;
        const BYTE index = diskWithSerial(c, "CYCLED")->published.diskIndex;
        EXPECT_EQ(index, BYTE(previous + 1));
        wrapped = wrapped || index < previous;
        previous = index;
        std::vector<AtaDiskRecord*> disks = disksOf(c);
        ASSERT_EQ(disks.size(), 3u);
        for (size_t i = 1; i < disks.size(); ++i)
            ASSERT_LE(disks[i - 1]->published.diskIndex, disks[i]->published.diskIndex) << "plug " << plug;
        change("csmiPull", {{"port", 2}, {"phy", 2}});
        reconcileHotPlug(&dataSet);
        reconcileHotPlug(&dataSet);
        ASSERT_EQ(diskWithSerial(c, "CYCLED"), nullptr);
    }
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(controller->counters().malformed, 0u);
}

}  // namespace
