// The machine file and script parser of the tools: a whole machine file, with its script.
#include <string>
#include <vector>

#include "machine/json_depth.h"
#include "machine/machine_file.h"
#include "machine/machine_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::unique_ptr<SimMachine> machine = simLoadMachineText(text, "", error);
    nlohmann::json document;
    std::string place;
    if (parseJsonBounded(text, &document, &place) == JsonParseResult::ok && document.is_object() &&
        document.contains("script")) {
        std::vector<SimScriptStep> steps;
        simParseScript(document["script"], "script", &steps, error);
    }
    return 0;
}
