// Decoding of a published data set as its readers see it: every value under its key and name, each known value
// field by field under its record's layout. A value of a wrong type or size, or a name the data set does not have,
// is kept raw with the reason; no field is read from it, so nothing is read past a value's bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/code_words.h"
#include "dataset/record_layouts.h"
#include "dataset/registry_tree.h"

struct DecodedField {
    const FieldLayout* layout = nullptr;
    std::vector<uint8_t> raw;       // the field's bytes
    uint64_t number = 0;            // Byte, Dword, Constant
    std::string text;               // Text: the bytes before the terminator, as published (ANSI)
    bool terminated = true;         // Text: a 0 byte lies inside the width
    std::vector<unsigned> members;  // ByteSet: the values the count covers, at most the set's capacity
    unsigned count = 0;             // ByteSet: the count byte as published
    bool holds = true;              // Zero and Constant: the bytes are what they always are; ByteSet: count fits
    CodeWord word;                  // Byte and Dword fields with a code set
};

struct DecodedValue {
    std::string subkey;  // relative to the published root: "" or "AtaDisk"
    std::string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    const RecordLayout* layout = nullptr;  // by key and name, also when the value could not be decoded
    unsigned position = 0;                 // the running number of a list value
    std::string problem;                   // why it was not decoded; empty when it was
    std::vector<DecodedField> fields;

    bool decoded() const { return layout != nullptr && problem.empty(); }
    const DecodedField* field(const char* fieldName) const;
    uint64_t number(const char* fieldName) const;  // 0 when there is no such field
    std::string text(const char* fieldName) const;
};

struct DecodedKey {
    std::string path;    // relative to HKLM
    std::string subkey;  // relative to the published root
    bool volatileKey = false;
    bool volatilityKnown = false;
    bool known = true;  // one of the data set's keys
    std::vector<DecodedValue> values;
    uint64_t lastWrite = 0;  // the key's last write time (FILETIME ticks); 0 not known
};

struct DecodedDataSet {
    LONG result = 0;  // opening the published root: 0, or the registry error (then there is nothing else)
    std::vector<DecodedKey> keys;
    std::vector<std::string> missingKeys;  // data-set keys that are not there, relative to the root
    uint64_t readTime = 0;                 // when it was read (FILETIME ticks); 0 not known

    // Decoded values of one record type, in key order (which is name order).
    std::vector<const DecodedValue*> records(RecordType type) const;
    // Values that are kept raw, with their problem.
    std::vector<const DecodedValue*> undecoded() const;
};

// Whether a sub-service's worker keeps the data set current; Unknown for a saved document that does not say.
enum class SubServiceState { Unknown, Running, NotRunning };

DecodedValue decodeValue(const std::string& subkey, const std::string& name, DWORD type,
                         const std::vector<uint8_t>& data);
// keys as readRegistryTree gives them for the published root.
DecodedDataSet decodeDataSet(LONG result, const std::vector<RegistryKeyCopy>& keys, uint64_t readTime = 0);

// ANSI text for JSON and Prometheus, which want UTF-8: every byte is taken as its Latin-1 character.
std::string latin1ToUtf8(const std::string& text);
// Text for a terminal: printable ASCII as is, every other byte as \xNN, a backslash doubled.
std::string printableText(const std::string& text);
