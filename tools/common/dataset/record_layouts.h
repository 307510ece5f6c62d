// The published record layouts as tables of fields, for the readers of the data set. Offsets and widths come from
// the packed structs the sub-service publishes (src/dataset/records.h), so the tools decode exactly what it writes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dataset/code_words.h"

enum class FieldKind {
    Byte,      // unsigned 8-bit
    Dword,     // unsigned 32-bit, little-endian
    Text,      // NUL-terminated ANSI inside the field's width
    ByteSet,   // count byte, then up to count values ascending
    Zero,      // bytes no rule sets: always 0
    Constant,  // a 32-bit field that always holds `expected`
};

struct FieldLayout {
    const char* name;
    unsigned offset;
    unsigned width;
    FieldKind kind;
    CodeSet codes = CodeSet::None;
    unsigned expected = 0;  // Constant fields
};

enum class RecordType { Header, Revisions, Identification, Controller, AtaDisk, AtapiDevice, LogicalDrive };

struct RecordLayout {
    RecordType type;
    const char* record;  // "AtaDisk": the record's name in the JSON document and in messages
    const char* subkey;  // under HKLM\SYSTEM\VelmarStorage\Ide; "" for the root
    const char* name;    // the value name, or its prefix for list values
    bool numbered;       // list values: prefix and a hexadecimal running number
    unsigned minDigits;  // "%s%03X" gives 3, "%s%X" gives 1
    unsigned size;
    std::vector<FieldLayout> fields;
};

constexpr char kPublishedRootPath[] = "SYSTEM\\VelmarStorage\\Ide";

const std::vector<RecordLayout>& recordLayouts();
const RecordLayout& recordLayout(RecordType type);
// The layout a value belongs to by its key (relative to the published root, "" for the root, "AtaDisk", ...) and
// its name; null when the data set has no such value. *position receives the running number of a list value.
const RecordLayout* layoutForValue(const std::string& subkey, const std::string& name, unsigned* position);
