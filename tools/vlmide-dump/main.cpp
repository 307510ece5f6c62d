// vlmide-dump: reads the published data set as the agent's other components do, under the data-set mutex, and
// shows it decoded (as a person's tables, as JSON, or as Prometheus metrics). On Windows it reads the live
// registry; under Wine it reads what the DLL published from another process. --input decodes a saved JSON
// document instead, on any build.
#include <CLI/CLI.hpp>
#include <cstdio>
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
#include "dataset/published_input.h"
#include "dataset/record_layouts.h"
#include "platform/windows_words.h"
#include "views/dataset_json.h"
#include "views/dataset_text.h"
#include "views/health_check.h"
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
};

nlohmann::ordered_json eventOwnerJson(const SubServiceProbe& probe) {
    nlohmann::ordered_json owner;
    const char* who = nullptr;
    switch (probe.owner) {
        case EventOwner::System: who = "SYSTEM"; break;
        case EventOwner::Administrators: who = "Administrators"; break;
        case EventOwner::Other: who = "another account"; break;
        case EventOwner::NoneReported: who = "none reported"; break;
        case EventOwner::Unreadable: who = "unreadable"; break;
        case EventOwner::NotRead: break;
    }
    owner["who"] = who ? nlohmann::ordered_json(who) : nlohmann::ordered_json(nullptr);
    owner["sid"] = probe.ownerSid.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(probe.ownerSid);
    owner["takenOver"] = probe.takenOver();
    owner["text"] = probe.ownerText;
    return owner;
}

constexpr char kExitStatuses[] =
    "  0  the data set was read whole under the mutex, or from --input\n"
    "  1  it was not: the key is missing or the mutex could not be taken\n"
    "  2  refused: an option, the input file, or the output file could not be written\n"
    "With --health, the sum of these bits (1 and 2 as above):\n"
    "  4  no sub-service is running (or another account owns its collect event): the published values are stale\n"
    "  8  something is degraded\n"
    " 16  something has failed\n"
    " 32  a solid-state disk has used 95% or more of its rated wear\n";

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Shows the data set the vlmide sub-service published under HKLM\\SYSTEM\\VelmarStorage\\Ide."};
    // A path such as /tmp/machine.json is an argument, not a Windows-style option.
    app.allow_windows_style_options(false);
    auto* json = app.add_flag("--json", o.json, "print one JSON document (docs/json-format.md)");
    app.add_flag("--prometheus", o.prometheus, "print Prometheus metrics for the textfile collector")->excludes(json);
    app.add_flag("-H,--health", o.health,
                 "one line per problem and the verdict; the exit status carries the bits listed below")
        ->excludes(json)
        ->excludes("--prometheus");
    app.add_option("--input", o.input, "decode a saved JSON document (vlmide-sim or vlmide-dump) instead");
    app.add_option("--output", o.output,
                   "write to this file (replaced whole, never half-written) instead of "
                   "standard output");
    addDwordOption(app, "--mutex-wait", o.mutexWaitMs,
                   "milliseconds to wait for the data-set mutex, 0 to 600000 (default 5000)", 600000);
    app.add_flag("--no-mutex", o.noMutex, "read without taking the data-set mutex");
    describeTool(app, "vlmide-dump", kExitStatuses);
    if (int status = parseCommandLine(app, argc, argv, "vlmide-dump"); status >= 0) return status;

    DataSetRead read;
    std::string source;
    SubServiceState running = SubServiceState::Unknown;
    std::string runningWhy = "a saved document that does not say";
    SubServiceProbe probe;
    bool probed = false;
    if (!o.input.empty()) {
        std::string text, error, why;
        if (!readDocumentFile(o.input, &text, &why)) {
            std::fprintf(stderr, "vlmide-dump: --input %s: %s\n", o.input.c_str(), why.c_str());
            return kExitRefused;
        }
        if (!readPublishedJson(text, &read.keys, &read.result, &error)) {
            std::fprintf(stderr, "vlmide-dump: %s: %s\n", o.input.c_str(), error.c_str());
            return kExitRefused;
        }
        read.usedMutex = false;
        source = o.input;
        running = savedSubServiceState(text);
        if (running != SubServiceState::Unknown) runningWhy = "as the saved document says";
    } else {
        read = o.noMutex ? readDataSetUnguarded(false) : readDataSetUnderMutex(o.mutexWaitMs, false);
        source = std::string("HKLM\\") + kPublishedRootPath;
        probe = probeSubService(read.usedMutex ? &read.mutex : nullptr);
        probed = true;
        running = probe.running ? SubServiceState::Running : SubServiceState::NotRunning;
        runningWhy = probe.why;
        // An event another account owns may be a squatter's while no worker of ours runs: the data set is stale.
        if (probe.takenOver()) {
            running = SubServiceState::NotRunning;
            runningWhy = probe.ownerText;
        }
    }
    DecodedDataSet set = decodeDataSet(read.result, read.keys);
    // No mutex at all: no worker publishes, so there is nothing to keep out.
    bool mutexOk = !read.usedMutex || read.mutex.taken || read.mutex.missing;
    std::string subServiceText;
    if (probed) {
        subServiceText = std::string(probe.running ? "running" : "not running") + " (" + probe.why + ")";
        if (!probe.ownerText.empty()) subServiceText += "; " + probe.ownerText;
    }
    std::string mutexText = !o.input.empty() ? "saved document, no mutex"
                            : read.usedMutex ? describeMutex(read.mutex)
                                             : "read without the mutex (--no-mutex)";

    bool readOk = read.result == ERROR_SUCCESS && mutexOk;
    HealthVerdict verdict;
    std::ostringstream out;
    if (o.health) {
        verdict = assessHealth(set, readOk, running, runningWhy);
        out << "source: " << source << "\n";
        out << "mutex: " << mutexText << "\n";
        if (probed) out << "sub-service: " << subServiceText << "\n";
        out << healthText(verdict);
    } else if (o.prometheus) {
        out << prometheusText(set, readOk, running);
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
        doc["mutex"] = mutex;
        nlohmann::ordered_json subService;
        subService["running"] = running == SubServiceState::Unknown
                                    ? nlohmann::ordered_json(nullptr)
                                    : nlohmann::ordered_json(running == SubServiceState::Running);
        subService["why"] = runningWhy;
        if (probed) subService["owner"] = eventOwnerJson(probe);
        doc["subService"] = subService;
        doc["published"] = publishedJson(set);
        out << dumpJson(doc) << "\n";
    } else {
        out << "source: " << source << "\n";
        out << "mutex: " << mutexText << "\n";
        if (probed) out << "sub-service: " << subServiceText << "\n";
        out << "\n";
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
    if (o.health) return static_cast<int>(verdict.status);
    return readOk ? 0 : 1;
}
