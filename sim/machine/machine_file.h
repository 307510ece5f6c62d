// Machine files: a JSON description of a simulated machine (docs/machine-file.md). A file is checked whole before
// a machine is made of it, so that a mistake is refused with its place ("scsiPorts[1].driver: expected a string")
// before the sub-service runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "machine/machine.h"

// Loads a machine from a file, from JSON text, or from a parsed document. Relative file names inside (ROM images)
// are taken from `directory` (for a file: its own directory). Null with a message on any error.
std::unique_ptr<SimMachine> simLoadMachineFile(const std::string& path, std::string& error);
std::unique_ptr<SimMachine> simLoadMachineText(const std::string& text, const std::string& directory,
                                               std::string& error);
std::unique_ptr<SimMachine> simLoadMachineJson(const nlohmann::json& document, const std::string& directory,
                                               std::string& error);

// A top-level section that a device model reads into the machine. It gets the section's value; on failure it
// returns false with a message that starts with the place, as the helpers below write them. Sections run after
// the built-in ones ("windows", "version", "scsiPorts", "physicalMemory", "pciSlots"), in the order of their
// names. Each device kind adds its sections to the table of kinds (device_kinds.h); this adds one more (a test's).
// Registering a name twice replaces the loader.
typedef bool (*SimMachineSectionFn)(const nlohmann::json& section, SimMachine& machine, std::string& error);
void simRegisterMachineSection(const std::string& name, SimMachineSectionFn load);

// Helpers for section loaders: every section reads with these, so that all refuse a mistake in the same words.
// `place` names the value being read ("scsiPorts[1]"); errors read "<place>.<field>: <what was expected>".
// Sets error to "<place>: <what>" and returns false.
bool simJsonFail(std::string& error, const std::string& place, const std::string& what);
std::string simJsonPlace(const std::string& place, const char* field);
std::string simJsonPlace(const std::string& place, size_t index);
// Refuses a value that is not an object, or that has a field outside `allowed`.
bool simJsonCheckObject(const nlohmann::json& value, const std::string& place,
                        std::initializer_list<const char*> allowed, std::string& error);
bool simJsonCheckArray(const nlohmann::json& value, const std::string& place, std::string& error);
// A number is a JSON integer or a "0x" string of 1 to 16 hexadecimal digits (identifiers read better that way),
// from 0 to max; anything else is refused as "<place>: expected a number from 0 to <max>".
bool simJsonIsHexNumber(const nlohmann::json& value);
bool simJsonNumber(const nlohmann::json& value, const std::string& place, uint64_t max, uint64_t* out,
                   std::string& error);
// Reads a number field (as simJsonNumber); a missing field is an error when required, else leaves *out.
bool simJsonUnsigned(const nlohmann::json& object, const std::string& place, const char* field, uint64_t max,
                     bool required, uint64_t* out, std::string& error);
// A true/false field; absent leaves *out.
bool simJsonBool(const nlohmann::json& object, const std::string& place, const char* field, bool* out,
                 std::string& error);
bool simJsonString(const nlohmann::json& object, const std::string& place, const char* field, bool required,
                   std::string* out, std::string& error);
// Bytes written as hex digits, optionally separated by blanks ("55 AA 01").
bool simJsonHexBytes(const nlohmann::json& value, const std::string& place, std::vector<uint8_t>* out,
                     std::string& error);
// A text field of at most maxLength characters; longer: "<place>.<field>: at most <maxLength> characters".
bool simJsonText(const nlohmann::json& object, const std::string& place, const char* field, size_t maxLength,
                 bool required, std::string* out, std::string& error);
// A field that takes a name of a fixed set ("raid1") or a number from 0 to maxNumber (a JSON integer or "0x" hex,
// as simJsonNumber), or names only when maxNumber is kSimJsonNamesOnly. Refused as "<place>: expected one of
// <names> or a number" ("expected one of <names>" for names only); a missing field as "missing" when required,
// else *out is left.
struct SimJsonName {
    const char* name;
    uint64_t value;
};
constexpr uint64_t kSimJsonNamesOnly = ~uint64_t(0);
bool simJsonNameValue(const nlohmann::json& value, const std::string& place, std::span<const SimJsonName> names,
                      uint64_t maxNumber, uint64_t* out, std::string& error);
bool simJsonName(const nlohmann::json& object, const std::string& place, const char* field,
                 std::span<const SimJsonName> names, uint64_t maxNumber, bool required, uint64_t* out,
                 std::string& error);
// A registry type by name ("REG_BINARY") or number.
bool simJsonRegistryType(const nlohmann::json& value, const std::string& place, DWORD* type, std::string& error);
// A raw registry value: {"type": ..., one of "hex", "string" (stored with its terminating zero) or "dword"}, plus
// "name" when withName.
bool simJsonRegistryValue(const nlohmann::json& value, const std::string& place, bool withName, SimRegistryValue* out,
                          std::string& error);
