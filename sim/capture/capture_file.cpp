#include "capture/capture_file.h"
#include "capture/capture_kind.h"

#include <cstdio>

#include "capture/recorded_device.h"
#include "machine/machine_file.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

const char* callName(CaptureCall call) {
    switch (call) {
        case CaptureCall::DeviceIoControl: return "DeviceIoControl";
        case CaptureCall::NtDeviceIoControlFile: return "NtDeviceIoControlFile";
        case CaptureCall::CreateFileA: return "CreateFileA";
        case CaptureCall::ReadPhysMem: return "ReadPhysMem";
    }
    return "DeviceIoControl";
}

// The reads of physical memory as windows: reads that overlap or touch become one window (they read the same
// memory); a failed read stays a failure at its address unless a window holds that address.
ordered_json memoryJson(const CaptureRecord& log) {
    struct Window {
        uint64_t start;
        std::vector<uint8_t> bytes;
    };
    std::vector<Window> windows;
    for (const auto& [address, bytes] : log.memory) {
        if (bytes.empty()) continue;
        if (!windows.empty()) {
            Window& last = windows.back();
            uint64_t end = last.start + last.bytes.size();
            if (address <= end) {
                uint64_t reach = uint64_t(address) + bytes.size();
                if (reach > end) last.bytes.insert(last.bytes.end(), bytes.begin() + (end - address), bytes.end());
                continue;
            }
        }
        windows.push_back(Window{address, bytes});
    }
    ordered_json out = ordered_json::array();
    for (const Window& w : windows)
        out.push_back({{"address", hex32(uint32_t(w.start))}, {"hex", captureHex(w.bytes)}});
    for (const auto& [address, error] : log.memoryErrors) {
        bool covered = false;
        for (const Window& w : windows) covered = covered || (address >= w.start && address < w.start + w.bytes.size());
        if (!covered) out.push_back({{"address", hex32(address)}, {"readError", error}});
    }
    return out;
}

ordered_json portsJson(const std::vector<SimPortEntry>& ports) {
    ordered_json out = ordered_json::array();
    for (const SimPortEntry& p : ports) {
        ordered_json values = ordered_json::array();
        for (const SimRegistryValue& v : p.values)
            values.push_back({{"name", v.name}, {"type", v.type}, {"hex", captureHex(v.data)}});
        out.push_back({{"port", p.port}, {"driver", nullptr}, {"values", values}});
    }
    return out;
}

bool hexField(const json& object, const std::string& place, const char* field, std::vector<uint8_t>* out,
              std::string& error) {
    if (!object.contains(field)) return simJsonFail(error, simJsonPlace(place, field), "missing");
    return simJsonHexBytes(object[field], simJsonPlace(place, field), out, error);
}

bool loadRecorded(const json& section, SimMachine& machine, std::string& error) {
    std::vector<CaptureDevice> devices;
    if (!captureReadRecorded(section, &devices, error)) return false;
    for (CaptureDevice& d : devices) {
        if (simFindDevice(machine, d.path))
            return simJsonFail(error, "recorded.devices", "the path " + d.path + " is given twice");
        simAddDevice(machine, d.path, std::make_shared<SimRecordedDevice>(d.path, d.openError, std::move(d.requests)));
    }
    return true;
}

// The published data set of the capture is for --check-capture; the machine itself takes nothing from it.
bool loadCaptured(const json& section, SimMachine&, std::string& error) {
    if (!simJsonCheckObject(section, "captured", {"afterStartUp", "afterRefresh", "startResult", "refreshResult"},
                            error))
        return false;
    for (const char* name : {"afterStartUp", "afterRefresh"})
        if (section.contains(name) && !simJsonCheckArray(section[name], simJsonPlace("captured", name), error))
            return false;
    return true;
}

}  // namespace

void simAddCaptureSections(SimDeviceKinds& kinds) {
    kinds.sections["recorded"] = loadRecorded;
    kinds.sections["captured"] = loadCaptured;
}

std::string captureHex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

ordered_json captureRecordedJson(const CaptureRecord& log) {
    ordered_json devices = ordered_json::array();
    for (const auto& [key, d] : log.devices) {
        ordered_json requests = ordered_json::array();
        for (const CaptureExchange& e : d.requests) {
            ordered_json r = {{"call", callName(e.call)},
                              {"code", hex32(e.code)},
                              {"name", captureCodeName(e.code)},
                              {"in", captureHex(e.in)},
                              {"outLength", e.outLength},
                              {"reply", captureHex(e.reply)},
                              {"returned", e.returned},
                              {"result", e.call == CaptureCall::DeviceIoControl ? ordered_json(e.result)
                                                                                : ordered_json(hex32(e.result))},
                              {"lastError", e.lastError}};
            if (e.times > 1) r["times"] = e.times;
            requests.push_back(std::move(r));
        }
        devices.push_back(
            {{"path", d.path.empty() ? key : d.path}, {"openError", d.openError}, {"requests", std::move(requests)}});
    }
    ordered_json refused = ordered_json::array();
    for (const CaptureRefusal& r : log.refused)
        refused.push_back({{"path", r.path},
                           {"call", callName(r.call)},
                           {"code", hex32(r.code)},
                           {"what", r.what},
                           {"times", r.times}});
    ordered_json events = ordered_json::array();
    for (const CaptureEvent& e : log.events)
        events.push_back({{"code", hex32(e.code)},
                          {"text", e.hasText ? ordered_json(e.text) : ordered_json(nullptr)},
                          {"number", e.number}});
    ordered_json out = {{"devices", std::move(devices)}, {"refused", std::move(refused)}};
    if (!log.events.empty()) out["events"] = std::move(events);
    out["summary"] = {{"devices", log.devices.size()}, {"requests", log.requestCount}, {"replyBytes", log.replyBytes}};
    return out;
}

ordered_json captureMachineJson(const CaptureRecord& log, const CaptureExtras& extras) {
    ordered_json doc = ordered_json::object();
    doc["version"] = log.version ? *log.version : 0x1DB10106u;
    doc["hostTimeoutMs"] = extras.timeoutMs;
    doc["script"] = ordered_json::array({"start", "startPolling", "stop"});
    doc["scsiPorts"] = portsJson(extras.hardwareMap);
    doc["physicalMemory"] = memoryJson(log);
    ordered_json slots = ordered_json::array();
    for (const auto& [key, slot] : log.pciSlots)
        if (slot)
            slots.push_back(
                {{"bus", key >> 16}, {"device", (key >> 8) & 0xFF}, {"function", key & 0xFF}, {"slot", *slot}});
    doc["pciSlots"] = slots;
    doc["recorded"] = captureRecordedJson(log);
    if (!extras.tool.empty()) doc["recorded"]["tool"] = extras.tool;
    if (!extras.redacted.is_null()) doc["recorded"]["redacted"] = extras.redacted;
    doc["captured"] = extras.captured;
    return doc;
}

bool captureReadRecorded(const json& section, std::vector<CaptureDevice>* devices, std::string& error) {
    const std::string place = "recorded";
    if (!simJsonCheckObject(section, place, {"devices", "refused", "events", "summary", "redacted", "tool"}, error))
        return false;
    if (!section.contains("devices")) return simJsonFail(error, simJsonPlace(place, "devices"), "missing");
    const json& list = section["devices"];
    std::string listPlace = simJsonPlace(place, "devices");
    if (!simJsonCheckArray(list, listPlace, error)) return false;
    for (size_t i = 0; i < list.size(); ++i) {
        const json& item = list[i];
        std::string at = simJsonPlace(listPlace, i);
        if (!simJsonCheckObject(item, at, {"path", "openError", "requests"}, error)) return false;
        CaptureDevice device;
        if (!simJsonString(item, at, "path", true, &device.path, error)) return false;
        if (device.path.rfind("\\\\.\\", 0) != 0)
            return simJsonFail(error, simJsonPlace(at, "path"), "expected a device path \\\\.\\...");
        uint64_t number = 0;
        if (!simJsonUnsigned(item, at, "openError", 0xFFFFFFFFu, false, &number, error)) return false;
        device.openError = DWORD(number);
        if (item.contains("requests")) {
            const json& requests = item["requests"];
            std::string rPlace = simJsonPlace(at, "requests");
            if (!simJsonCheckArray(requests, rPlace, error)) return false;
            for (size_t j = 0; j < requests.size(); ++j) {
                const json& r = requests[j];
                std::string rp = simJsonPlace(rPlace, j);
                if (!simJsonCheckObject(r, rp,
                                        {"call", "code", "name", "in", "outLength", "reply", "returned", "result",
                                         "lastError", "times"},
                                        error))
                    return false;
                CaptureExchange e;
                std::string call = "DeviceIoControl";
                if (!simJsonString(r, rp, "call", false, &call, error)) return false;
                if (call == "NtDeviceIoControlFile")
                    e.call = CaptureCall::NtDeviceIoControlFile;
                else if (call != "DeviceIoControl")
                    return simJsonFail(error, simJsonPlace(rp, "call"),
                                       "expected DeviceIoControl or NtDeviceIoControlFile");
                if (!simJsonUnsigned(r, rp, "code", 0xFFFFFFFFu, true, &number, error)) return false;
                e.code = DWORD(number);
                if (!hexField(r, rp, "in", &e.in, error) || !hexField(r, rp, "reply", &e.reply, error)) return false;
                if (!simJsonUnsigned(r, rp, "outLength", 0xFFFFFFFFu, true, &number, error)) return false;
                e.outLength = DWORD(number);
                if (!simJsonUnsigned(r, rp, "returned", UINT64_MAX, true, &e.returned, error)) return false;
                if (!simJsonUnsigned(r, rp, "result", 0xFFFFFFFFu, true, &number, error)) return false;
                e.result = uint32_t(number);
                if (!simJsonUnsigned(r, rp, "lastError", 0xFFFFFFFFu, false, &number, error)) return false;
                e.lastError = DWORD(number);
                number = 1;
                if (!simJsonUnsigned(r, rp, "times", 0xFFFFFFFFu, false, &number, error)) return false;
                if (number == 0) return simJsonFail(error, simJsonPlace(rp, "times"), "expected at least 1");
                e.times = unsigned(number);
                device.requests.push_back(std::move(e));
            }
        }
        devices->push_back(std::move(device));
    }
    return true;
}
