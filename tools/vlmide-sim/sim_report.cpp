#include "sim_report.h"

#include "views/text_wrap.h"

#include <cstdio>

#include "platform/windows_words.h"
#include "event_words.h"
#include "views/dataset_diff.h"
#include "views/dataset_json.h"
#include "views/dataset_text.h"
#include "views/logical_drive_view.h"

using nlohmann::ordered_json;

namespace {

std::string hex32(DWORD v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(v));
    return text;
}

std::string stepLabel(const StepOutcome& s) {
    std::string label = s.name;
    if (s.hasCode) label += " (code " + std::to_string(s.code) + ")";
    return label;
}

ordered_json eventJson(const SimEvent& e) {
    ordered_json j;
    j["code"] = hex32(e.code);
    j["text"] = e.hasText ? ordered_json(latin1ToUtf8(e.text)) : ordered_json(nullptr);
    j["number"] = e.number;
    const char* name = eventNumberName(e.code, e.number);
    j["numberName"] = name == nullptr ? ordered_json(nullptr) : ordered_json(name);
    std::string meaning = eventMeaning(e.code);
    j["meaning"] = meaning.empty() ? ordered_json(nullptr) : ordered_json(meaning);
    return j;
}

// A step's result is an event code, a Windows error or a wait result (258 is WAIT_TIMEOUT either way).
std::string resultName(DWORD result) {
    const char* name = windowsErrorName(result);
    if (name != nullptr) return name;
    if (result == 0x80) return "WAIT_ABANDONED_0";
    return "";
}

// Every line of text indented by n spaces.
std::string indentLines(const std::string& text, size_t n) {
    std::string out(n, ' ');
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(n, ' ');
    }
    return out;
}

}  // namespace

void printRunTextStart(std::ostream& out, const RunReport& r) {
    // The text keeps to its 120 columns however deep the machine file lies: a long path keeps its end, which names
    // the file; --json gives it whole.
    constexpr size_t kMachinePathColumns = 120 - sizeof "machine: " + 1;
    if (r.machine.size() <= kMachinePathColumns)
        out << "machine: " << r.machine << "\n";
    else
        out << "machine: ..." << r.machine.substr(r.machine.size() - (kMachinePathColumns - 3)) << "\n";
    out << "host key: HKLM\\" << kHostKeyPath;
    if (r.host.withoutVlmide)
        out << " without \"VLMIDE\"";
    else if (r.host.withoutTimeout)
        out << ", \"VLMIDE\" without \"Timeout\"";
    else
        out << ", \"Timeout\" " << r.host.timeoutMs << " as " << r.host.timeoutType
            << (r.host.timeoutSize >= 0 ? " of " + std::to_string(r.host.timeoutSize) + " bytes" : "");
    out << "\n";
}

void printStepText(std::ostream& out, size_t i, const StepOutcome& s, const RunCounts* counts, bool full,
                   TextProgress* progress) {
    {
        // The step's head within 120 columns: a change's fields carry on, indented, on the lines below.
        std::string head("[");
        head += std::to_string(i + 1);
        head += "] ";
        head += stepLabel(s);
        head += ": result ";
        head += std::to_string(s.result);
        std::string name = s.result == 0 ? "" : resultName(s.result);
        std::string meaning = eventMeaning(s.result);
        if (!name.empty()) head += " " + name;
        head += " (" + hex32(s.result) + (meaning.empty() ? "" : ": " + meaning) + ")";
        if (!s.detail.empty()) head += "; " + s.detail;
        out << "\n" << wrapText(head, 120, 4) << "\n";
        if (!s.comment.empty()) out << wrapText("    " + s.comment, 120, 4) << "\n";
        for (const SimEvent& e : s.events) {
            std::string line = "    event " + hex32(e.code) + " " +
                               (e.hasText ? "\"" + printableText(e.text) + "\"" : std::string("(no text)")) + " " +
                               std::to_string(e.number);
            const char* numberName = eventNumberName(e.code, e.number);
            if (numberName != nullptr) line += std::string(" ") + numberName;
            std::string meaning = eventMeaning(e.code);
            // The meaning goes on a line of its own under the event when the two would pass docs/tools.md's 120
            // columns.
            if (!meaning.empty() && line.size() + 2 + meaning.size() > 120) {
                out << wrapText(line + ":", 120, 6) << "\n" << wrapText("      " + meaning, 120, 6) << "\n";
                continue;
            }
            if (!meaning.empty()) line += ": " + meaning;
            out << wrapText(line, 120, 6) << "\n";
        }
        if (s.dataSetChanged) {
            DecodedDataSet set = decodeDataSet(s.dataSet.result, s.dataSet.keys, s.dataSet.readTime);
            if (full || !progress->shown) {
                out << "\n";
                printDataSetText(out, set);
                printLogicalDriveViews(out, logicalDriveViews(set));
            } else {
                // Between start-up and the end, only what the step changed.
                for (const std::string& change : dataSetChanges(progress->previous, set))
                    out << "    changed " << change << "\n";
            }
            progress->previous = std::move(set);
            progress->shown = true;
        } else {
            out << "    published data set unchanged\n";
        }
        if (counts) {
            out << "    counts: " << countsText(*counts) << "\n";
        }
    }
}

void printRunTextEnd(std::ostream& out, const RunReport& r, const TextProgress& progress) {
    DecodedDataSet last = decodeDataSet(r.final.result, r.final.keys, r.final.readTime);
    if (!r.full && progress.shown) {
        out << "\nAt the end:\n";
        printDataSetText(out, last);
        printLogicalDriveViews(out, logicalDriveViews(last));
    }
    // Only what the tables cannot show: keys that are not volatile.
    for (const DecodedKey& k : last.keys)
        if (k.volatilityKnown && !k.volatileKey) out << "\nkey HKLM\\" << k.path << " is not volatile\n";
}

void printRunJsonStart(std::ostream& out, const RunReport& r) {
    ordered_json doc;
    doc["format"] = "vlmide-sim";
    doc["version"] = kJsonFormatVersion;
    doc["machine"] = r.machine;
    doc["builtInExample"] = r.builtIn;
    ordered_json host;
    host["key"] = std::string("HKLM\\") + kHostKeyPath;
    host["vlmide"] = !r.host.withoutVlmide;
    host["timeout"] = !r.host.withoutVlmide && !r.host.withoutTimeout;
    host["timeoutMs"] = r.host.timeoutMs;
    host["timeoutType"] = r.host.timeoutType;
    host["timeoutSize"] = r.host.timeoutSize < 0 ? ordered_json(nullptr) : ordered_json(r.host.timeoutSize);
    doc["host"] = host;
    // The document is written in three parts, as the steps come: the head without its closing brace, each step
    // indented as the whole document's dump would indent it, then the tail.
    std::string head = dumpJson(doc);
    out << head.substr(0, head.size() - 2) << ",\n  \"steps\": [";
}

void printStepJson(std::ostream& out, size_t i, const StepOutcome& s, const RunCounts* counts) {
    {
        ordered_json j;
        j["index"] = i;
        j["step"] = s.name;
        j["place"] = s.place;
        j["comment"] = s.comment.empty() ? ordered_json(nullptr) : ordered_json(s.comment);
        j["code"] = s.hasCode ? ordered_json(s.code) : ordered_json(nullptr);
        j["result"] = s.result;
        j["resultHex"] = hex32(s.result);
        std::string name = resultName(s.result);
        j["resultName"] = name.empty() ? ordered_json(nullptr) : ordered_json(name);
        j["detail"] = s.detail.empty() ? ordered_json(nullptr) : ordered_json(latin1ToUtf8(s.detail));
        j["requests"] = s.requests;
        j["events"] = ordered_json::array();
        for (const SimEvent& e : s.events) j["events"].push_back(eventJson(e));
        j["subService"] = {{"running", s.subServiceRunning}};
        j["dataSetChanged"] = s.dataSetChanged;
        j["workerStatus"] = workerStatusJson(s.status);
        DecodedDataSet set = decodeDataSet(s.dataSet.result, s.dataSet.keys, s.dataSet.readTime);
        j["published"] = s.dataSetChanged ? publishedJson(set) : ordered_json(nullptr);
        j["logicalDrives"] = s.dataSetChanged ? logicalDriveViewsJson(logicalDriveViews(set)) : ordered_json(nullptr);
        if (counts) {
            ordered_json c;
            c["heapBlocks"] = counts->heapBlocks < 0 ? ordered_json(nullptr) : ordered_json(counts->heapBlocks);
            c["deviceHandles"] = counts->deviceHandles;
            c["kernelHandles"] = counts->kernelHandles;
            c["ms"] = counts->ms;
            j["stats"] = c;
        }
        out << (i == 0 ? "\n" : ",\n") << indentLines(dumpJson(j), 4);
    }
}

void printRunJsonEnd(std::ostream& out, const RunReport& r, bool anySteps) {
    ordered_json tail;
    DecodedDataSet last = decodeDataSet(r.final.result, r.final.keys, r.final.readTime);
    tail["workerStatus"] = workerStatusJson(r.final.status);
    tail["published"] = publishedJson(last);
    tail["logicalDrives"] = logicalDriveViewsJson(logicalDriveViews(last));
    std::string text = dumpJson(tail);
    out << (anySteps ? "\n  ]," : "],") << text.substr(1) << "\n";
}

void printRunText(std::ostream& out, const RunReport& r) {
    printRunTextStart(out, r);
    TextProgress progress;
    for (size_t i = 0; i < r.steps.size(); ++i) printStepText(out, i, r.steps[i], nullptr, r.full, &progress);
    printRunTextEnd(out, r, progress);
}

void printRunJson(std::ostream& out, const RunReport& r) {
    printRunJsonStart(out, r);
    for (size_t i = 0; i < r.steps.size(); ++i) printStepJson(out, i, r.steps[i], nullptr);
    printRunJsonEnd(out, r, !r.steps.empty());
}

std::string countsText(const RunCounts& c) {
    std::string text = c.heapBlocks < 0 ? std::string() : std::to_string(c.heapBlocks) + " heap blocks, ";
    return text + std::to_string(c.deviceHandles) + " device handles, " + std::to_string(c.kernelHandles) +
           " kernel handles; " + std::to_string(c.ms) + " ms";
}
