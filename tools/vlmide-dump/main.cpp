// vlmide-dump: reads the published data set as the agent's other components do, under the data-set mutex, and
// shows it decoded (as a person's tables, as JSON, or as Prometheus metrics). On Windows it reads the live
// registry; under Wine it reads what the DLL published from another process. --input decodes a saved JSON
// document instead, on any build.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "command_line.h"
#include "dataset/dataset_decode.h"
#include "dataset/dataset_read.h"
#include "dataset/json_text.h"
#include "dataset/publication_time.h"
#include "dataset/published_input.h"
#include "dataset/record_layouts.h"
#include "platform/windows_words.h"
#include "views/dataset_json.h"
#include "views/dataset_text.h"
#include "views/device_record.h"
#include "views/health_check.h"
#include "views/logical_drive_view.h"
#include "views/prometheus_text.h"
#include "output_file.h"

namespace {

struct Options {
    bool json = false;
    bool prometheus = false;
    bool health = false;
    std::string input;
    std::string output;
    uint32_t mutexWaitMs = 5000;
    bool noMutex = false;
    bool quiet = false;
    std::string disk;
    std::string drive;
};

// "-" is standard input; a path is read as a regular file within the size a document may have. On failure *why
// says why ("a directory, not a file", the system's reason).
bool readInput(const std::string& path, std::string* text, std::string* why) {
    if (path == "-") {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        std::ostringstream s;
        s << std::cin.rdbuf();
        *text = s.str();
        return true;
    }
    return readDocumentFile(path, text, why);
}

nlohmann::ordered_json healthJson(const HealthVerdict& v) {
    nlohmann::ordered_json j;
    j["verdict"] = healthVerdictWord(v.status);
    j["status"] = v.status;
    j["bits"] = nlohmann::ordered_json::array();
    for (unsigned bit = 1; bit <= kHealthNotWhole; bit <<= 1)
        if (v.status & bit) j["bits"].push_back({{"bit", bit}, {"meaning", healthBitName(bit)}});
    j["problems"] = nlohmann::ordered_json::array();
    for (const HealthProblem& p : v.problems) {
        nlohmann::ordered_json problem;
        problem["bit"] = p.bit;
        problem["tag"] = healthLineTag(p.bit);
        problem["value"] = p.value.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.value);
        problem["place"] = p.place.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.place);
        problem["reason"] = latin1ToUtf8(p.reason);
        problem["text"] = latin1ToUtf8(p.text);
        j["problems"].push_back(problem);
    }
    return j;
}

nlohmann::ordered_json publicationJson(const PublicationAge& a) {
    nlohmann::ordered_json j;
    timeJson(j, "time", a.publishedAt);
    timeJson(j, "readTime", a.readAt);
    j["ageSeconds"] = a.publishedAt != 0 && a.readAt != 0 ? nlohmann::ordered_json(a.ageSeconds)
                                                          : nlohmann::ordered_json(nullptr);
    j["staleness"] = stalenessName(a.staleness);
    j["limitSeconds"] =
        a.limitSeconds != 0 ? nlohmann::ordered_json(a.limitSeconds) : nlohmann::ordered_json(nullptr);
    j["why"] = a.why;
    bool worker = a.worker != WorkerState::Unknown;
    j["workerState"] = worker ? nlohmann::ordered_json(workerStateName(a.worker)) : nlohmann::ordered_json(nullptr);
    j["worker"] = a.workerWords.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(a.workerWords);
    timeJson(j, "lastRefresh", worker ? a.lastRefreshAt : 0);
    j["refreshAgeSeconds"] = worker && a.lastRefreshAt != 0 && a.readAt != 0 ? nlohmann::ordered_json(a.refreshAgeSeconds)
                                                                           : nlohmann::ordered_json(nullptr);
    return j;
}

// "publication: 2026-12-25T12:26:22.123Z, read 12 s later; the last refresh ended 12 s before the read, ..."
std::string publicationLine(const PublicationAge& a) {
    std::string when = a.publishedAt != 0 ? fileTimeIso(a.publishedAt) : "not known";
    if (a.publishedAt != 0 && a.readAt != 0) when += ", read " + std::to_string(a.ageSeconds) + " s later";
    return "publication: " + when + "; " + a.why + "\n";
}

// "running, polling every 1 h (VelmarTelvaneIDECollectSem exists)": the worker's own word first where its
// record says it, the probe's finding after it.
std::string subServiceLine(const PublicationAge& a, bool probed, const SubServiceProbe& probe) {
    std::string text;
    if (!a.workerWords.empty()) text = a.workerWords;
    else if (probed) text = probe.running ? "running" : "not running";
    else return "";
    if (probed) {
        text += " (" + probe.why + ")";
        if (!probe.event.text.empty()) text += "; " + probe.event.text;
    }
    return "sub-service: " + text + "\n";
}

nlohmann::ordered_json objectOwnerJson(const ObjectJudgement& j) {
    nlohmann::ordered_json owner;
    const char* who = nullptr;
    switch (j.owner) {
        case EventOwner::System: who = "SYSTEM"; break;
        case EventOwner::Administrators: who = "Administrators"; break;
        case EventOwner::Other: who = "another account"; break;
        case EventOwner::NoneReported: who = "none reported"; break;
        case EventOwner::Unreadable: who = "unreadable"; break;
        case EventOwner::NotRead: break;
    }
    const char* dacl = nullptr;
    if (j.owner != EventOwner::NotRead && j.owner != EventOwner::Unreadable) {
        switch (j.grants) {
            case ObjectGrants::OnlySystemAndAdministrators: dacl = "SYSTEM and Administrators only"; break;
            case ObjectGrants::Others: dacl = "others too"; break;
            case ObjectGrants::Everyone: dacl = "none (everyone)"; break;
            case ObjectGrants::Unreadable: dacl = "unreadable"; break;
        }
    }
    auto orNull = [](const std::string& text) {
        return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
    };
    owner["who"] = who ? nlohmann::ordered_json(who) : nlohmann::ordered_json(nullptr);
    owner["sid"] = orNull(j.ownerSid);
    owner["dacl"] = dacl ? nlohmann::ordered_json(dacl) : nlohmann::ordered_json(nullptr);
    owner["grantee"] = orNull(j.granteeSid);
    owner["takenOver"] = j.takenOver();
    owner["text"] = j.text;
    return owner;
}

constexpr char kExitStatuses[] =
    "  0  the data set was read whole under the mutex, or from --input\n"
    "  1  it was not: the key is missing or the mutex could not be taken\n"
    "  2  refused: an option, the input file, or the output file could not be written\n"
    "With --health, the sum of these bits (1 and 2 as above):\n"
    "  4  stale: no sub-service is running, its collect event or mutex may be another's, its worker\n"
    "     is not polling, or a polling worker's last refresh is older than two poll intervals and 60 s\n"
    "  8  something is degraded\n"
    " 16  something has failed\n"
    " 32  a solid-state disk has used 95% or more of its rated wear\n"
    " 64  the data set is not whole: a value that cannot be decoded, a key missing\n"
    "--disk and --drive give the same bits for that device and the data set as a whole.\n";

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Shows the data set the vlmide sub-service published under HKLM\\SYSTEM\\VelmarStorage\\Ide."};
    // A path such as /tmp/machine.json is an argument, not a Windows-style option.
    app.allow_windows_style_options(false);
    auto* json = app.add_flag("--json", o.json, "print one JSON document (docs/json-format.md)");
    app.add_flag("--prometheus", o.prometheus, "print Prometheus metrics for the textfile collector")->excludes(json);
    app.add_flag("-H,--health", o.health,
                 "one line per problem and the verdict; the exit status carries the bits listed below (with "
                 "--json: a \"health\" member)")
        ->excludes("--prometheus");
    auto* disk = app.add_option("--disk", o.disk, "one disk's whole record and its health: CONTROLLER:DISK, "
                                                  "the controllerIndex and diskIndex (\"0:2\")");
    auto* drive = app.add_option("--drive", o.drive, "one logical drive's record, its disks and its health: "
                                                     "CONTROLLER:DRIVE (\"2:0\")");
    disk->excludes(drive)->excludes(json)->excludes("--prometheus");
    drive->excludes(json)->excludes("--prometheus");
    app.add_flag("-q,--quiet", o.quiet, "print only the problems, one a line (nothing when there is none); with -H, --disk or --drive, "
                 "or alone for -H -q")
        ->excludes(json)
        ->excludes("--prometheus");
    app.add_option("--input", o.input,
                   "decode a saved JSON document (vlmide-sim or vlmide-dump) instead, or \"-\" for standard input");
    app.add_option("--output", o.output,
                   "write to this file (replaced whole, never half-written) instead of "
                   "standard output");
    addDwordOption(app, "--mutex-wait", o.mutexWaitMs,
                   "milliseconds to wait for the data-set mutex, 0 to 600000 (default 5000)", 600000);
    app.add_flag("--no-mutex", o.noMutex, "read without taking the data-set mutex");
    describeTool(app, "vlmide-dump", kExitStatuses);
    if (int status = parseCommandLine(app, argc, argv, "vlmide-dump"); status >= 0) return status;
    unsigned deviceController = 0, deviceIndex = 0;
    bool oneDevice = !o.disk.empty() || !o.drive.empty();
    if (oneDevice) {
        std::string error;
        const std::string& address = o.disk.empty() ? o.drive : o.disk;
        if (!parseDeviceAddress(address, &deviceController, &deviceIndex, &error)) {
            std::fprintf(stderr, "vlmide-dump: %s: %s\n", o.disk.empty() ? "--drive" : "--disk", error.c_str());
            return kExitRefused;
        }
    }
    if (o.quiet && !oneDevice) o.health = true;

    DataSetRead read;
    std::string source;
    SubServiceState running = SubServiceState::Unknown;
    std::string runningWhy = "a saved document that does not say";
    SubServiceProbe probe;
    bool probed = false;
    if (!o.input.empty()) {
        std::string text, error, why;
        if (!readInput(o.input, &text, &why)) {
            std::fprintf(stderr, "vlmide-dump: --input %s: %s\n", o.input.c_str(), why.c_str());
            return kExitRefused;
        }
        if (!readPublishedJson(text, &read.keys, &read.result, &error, &read.readTime)) {
            std::fprintf(stderr, "vlmide-dump: %s: %s\n", o.input.c_str(), error.c_str());
            return kExitRefused;
        }
        if (!savedWorkerStatus(text, &read.status, &error)) {
            std::fprintf(stderr, "vlmide-dump: %s: %s\n", o.input.c_str(), error.c_str());
            return kExitRefused;
        }
        // The record was read at its own time, the one that matters for the worker's liveness.
        if (read.status.readTime != 0) read.readTime = read.status.readTime;
        read.usedMutex = false;
        source = o.input == "-" ? "standard input" : o.input;
        running = savedSubServiceState(text);
        if (running != SubServiceState::Unknown) runningWhy = "as the saved document says";
    } else {
        read = o.noMutex ? readDataSetUnguarded(false) : readDataSetUnderMutex(o.mutexWaitMs, false);
        source = std::string("HKLM\\") + kPublishedRootPath;
        probe = probeSubService(read.usedMutex ? &read.mutex : nullptr);
        probed = true;
        running = probe.running ? SubServiceState::Running : SubServiceState::NotRunning;
        runningWhy = probe.why;
        // An event or a mutex that may be another's (its owner, or a DACL that lets others in) may be a squatter's
        // while no worker of ours runs: the data set is stale.
        if (probe.takenOver()) {
            running = SubServiceState::NotRunning;
            runningWhy = probe.event.text;
        } else if (read.usedMutex && read.mutex.security.takenOver()) {
            running = SubServiceState::NotRunning;
            runningWhy = read.mutex.security.text;
        }
    }
    DecodedDataSet set = decodeDataSet(read.result, read.keys, read.readTime);
    // No mutex at all: no worker publishes, so there is nothing to keep out.
    bool mutexOk = !read.usedMutex || read.mutex.taken || read.mutex.missing;
    std::string mutexText = !o.input.empty() ? "saved document, no mutex"
                            : read.usedMutex ? describeMutex(read.mutex)
                                             : "read without the mutex (--no-mutex)";

    bool readOk = read.result == ERROR_SUCCESS && mutexOk;
    PublicationAge age = judgePublication(set, decodeWorkerStatus(read.status), read.readTime, running);
    std::string subServiceText = subServiceLine(age, probed, probe);
    HealthVerdict verdict = assessHealth(set, readOk, running, runningWhy, &age);
    std::ostringstream out;
    if (oneDevice) {
        RecordType type = o.disk.empty() ? RecordType::LogicalDrive : RecordType::AtaDisk;
        const DecodedValue* device = findDevice(set, type, deviceController, deviceIndex);
        // A device whose key is missing is not refused: the data set is not whole, and the verdict says so.
        bool keyMissing = false;
        for (const std::string& k : set.missingKeys) keyMissing = keyMissing || k == recordLayout(type).subkey;
        if (readOk && device == nullptr && !keyMissing) {
            std::fprintf(stderr, "vlmide-dump: %s %u:%u: no %s value of controller %u has %s %u\n",
                         o.disk.empty() ? "--drive" : "--disk", deviceController, deviceIndex,
                         o.disk.empty() ? "LogicalDrive" : "AtaDisk", deviceController,
                         o.disk.empty() ? "logicalDriveIndex" : "diskIndex", deviceIndex);
            return kExitRefused;
        }
        verdict = healthOfValue(verdict, device != nullptr ? device->name : std::string("\x01"));
        if (o.quiet) {
            out << healthProblemsText(verdict);
        } else {
            out << "source: " << source << "\n";
            out << "mutex: " << mutexText << "\n";
            out << subServiceText;
            out << publicationLine(age) << "\n";
            if (device != nullptr) {
                out << deviceRecordText(*device);
                if (type == RecordType::LogicalDrive)
                    for (const LogicalDriveView& view : logicalDriveViews(set))
                        if (view.value == device->name) printLogicalDriveViews(out, {view});
                out << "\n";
            }
            out << healthText(verdict);
        }
    } else if (o.health && o.quiet) {
        out << healthProblemsText(verdict);
    } else if (o.health && !o.json) {
        out << "source: " << source << "\n";
        out << "mutex: " << mutexText << "\n";
        out << subServiceText;
        out << publicationLine(age);
        out << healthText(verdict);
    } else if (o.prometheus) {
        out << prometheusText(set, readOk, running, &age);
    } else if (o.json) {
        nlohmann::ordered_json doc;
        doc["format"] = "vlmide-dump";
        doc["version"] = kJsonFormatVersion;
        doc["source"] = source;
        nlohmann::ordered_json mutex;
        mutex["used"] = read.usedMutex;
        mutex["name"] = read.usedMutex ? nlohmann::ordered_json(read.mutex.name) : nlohmann::ordered_json(nullptr);
        mutex["how"] = read.usedMutex ? nlohmann::ordered_json(read.mutex.how) : nlohmann::ordered_json(nullptr);
        mutex["taken"] = read.usedMutex && read.mutex.taken;
        mutex["abandoned"] = read.usedMutex && read.mutex.abandoned;
        // No wait without a mutex opened (none exists, or the reader may not open it).
        bool waited = read.usedMutex && !read.mutex.missing && read.mutex.openError == 0;
        mutex["wait"] = waited ? nlohmann::ordered_json(read.mutex.wait) : nlohmann::ordered_json(nullptr);
        const char* waitName = waited ? waitResultName(read.mutex.wait) : nullptr;
        mutex["waitName"] = waitName ? nlohmann::ordered_json(waitName) : nlohmann::ordered_json(nullptr);
        mutex["text"] = mutexText;
        if (read.usedMutex && read.mutex.security.owner != EventOwner::NotRead)
            mutex["owner"] = objectOwnerJson(read.mutex.security);
        doc["mutex"] = mutex;
        nlohmann::ordered_json subService;
        subService["running"] = running == SubServiceState::Unknown
                                    ? nlohmann::ordered_json(nullptr)
                                    : nlohmann::ordered_json(running == SubServiceState::Running);
        subService["why"] = runningWhy;
        subService["state"] = age.workerWords.empty() ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json(age.workerWords);
        if (probed) subService["owner"] = objectOwnerJson(probe.event);
        doc["subService"] = subService;
        doc["publication"] = publicationJson(age);
        if (o.health) doc["health"] = healthJson(verdict);
        doc["workerStatus"] = workerStatusJson(read.status);
        doc["published"] = publishedJson(set);
        out << dumpJson(doc) << "\n";
    } else {
        out << "source: " << source << "\n";
        out << "mutex: " << mutexText << "\n";
        out << subServiceText;
        out << publicationLine(age) << "\n";
        printDataSetText(out, set);
    }

    if (!o.output.empty()) {
        std::string error;
        // The textfile collector may read the file at any moment: it is replaced whole, never seen half-written.
        if (!writeReplacing(o.output, out.str(), &error)) {
            std::fprintf(stderr, "vlmide-dump: %s\n", error.c_str());
            return kExitRefused;
        }
    } else {
#if defined(_WIN32)
        // The exposition format's lines end in a line feed alone, also when a Windows shell redirects the output.
        if (o.prometheus) _setmode(_fileno(stdout), _O_BINARY);
#endif
        std::fwrite(out.str().data(), 1, out.str().size(), stdout);
        std::fflush(stdout);
    }
    // The exit status tells a scheduled job whether the data set was read whole; the health view adds its bits,
    // which the other views leave out so that a degrading disk does not turn the textfile task "failed".
    if (o.health || oneDevice) return static_cast<int>(verdict.status);
    return readOk ? 0 : 1;
}
