#include "dataset/dataset_decode.h"

#include <cstdio>

#include "platform/byte_order.h"

namespace {

DecodedField decodeField(const FieldLayout& f, const std::vector<uint8_t>& data) {
    DecodedField d;
    d.layout = &f;
    d.raw.assign(data.begin() + f.offset, data.begin() + f.offset + f.width);
    switch (f.kind) {
        case FieldKind::Byte:
            d.number = d.raw[0];
            d.word = codeWord(f.codes, d.number);
            break;
        case FieldKind::Dword:
            d.number = readLe32(data.data(), f.offset);
            d.word = codeWord(f.codes, d.number);
            break;
        case FieldKind::Constant:
            d.number = readLe32(data.data(), f.offset);
            d.holds = d.number == f.expected;
            break;
        case FieldKind::Zero:
            for (uint8_t b : d.raw)
                if (b != 0) d.holds = false;
            break;
        case FieldKind::Text: {
            unsigned end = 0;
            while (end < f.width && d.raw[end] != 0) ++end;
            d.terminated = end < f.width;
            d.text.assign(d.raw.begin(), d.raw.begin() + end);
            break;
        }
        case FieldKind::ByteSet: {
            d.count = d.raw[0];
            unsigned capacity = f.width - 1;
            d.holds = d.count <= capacity;
            unsigned shown = d.count < capacity ? d.count : capacity;
            for (unsigned i = 1; i <= shown; ++i) d.members.push_back(d.raw[i]);
            break;
        }
    }
    return d;
}

std::string subkeyOf(const std::string& path) {
    std::string root = kPublishedRootPath;
    if (path.size() == root.size()) return "";
    return path.substr(root.size() + 1);
}

const char* const kDataSetKeys[] = {"", "Device", "Controller", "AtaDisk", "AtapiDevice", "LogicalDrive"};

}  // namespace

const DecodedField* DecodedValue::field(const char* fieldName) const {
    for (const DecodedField& f : fields)
        if (std::string(f.layout->name) == fieldName) return &f;
    return nullptr;
}

uint64_t DecodedValue::number(const char* fieldName) const {
    const DecodedField* f = field(fieldName);
    return f == nullptr ? 0 : f->number;
}

std::string DecodedValue::text(const char* fieldName) const {
    const DecodedField* f = field(fieldName);
    return f == nullptr ? std::string() : f->text;
}

DecodedValue decodeValue(const std::string& subkey, const std::string& name, DWORD type,
                         const std::vector<uint8_t>& data) {
    DecodedValue v;
    v.subkey = subkey;
    v.name = name;
    v.type = type;
    v.data = data;
    v.layout = layoutForValue(subkey, name, &v.position);
    if (v.layout == nullptr) {
        v.problem = "not a value of the data set";
        return v;
    }
    if (type != REG_BINARY) {
        v.problem = registryTypeName(type) + ", where " + v.layout->record + " values are REG_BINARY";
        return v;
    }
    if (data.size() != v.layout->size) {
        v.problem = std::to_string(data.size()) + " bytes, where " + v.layout->record + " values have " +
                    std::to_string(v.layout->size);
        return v;
    }
    for (const FieldLayout& f : v.layout->fields) v.fields.push_back(decodeField(f, data));
    return v;
}

std::vector<const DecodedValue*> DecodedDataSet::records(RecordType type) const {
    std::vector<const DecodedValue*> out;
    for (const DecodedKey& k : keys)
        for (const DecodedValue& v : k.values)
            if (v.decoded() && v.layout->type == type) out.push_back(&v);
    return out;
}

std::vector<const DecodedValue*> DecodedDataSet::undecoded() const {
    std::vector<const DecodedValue*> out;
    for (const DecodedKey& k : keys)
        for (const DecodedValue& v : k.values)
            if (!v.decoded()) out.push_back(&v);
    return out;
}

DecodedDataSet decodeDataSet(LONG result, const std::vector<RegistryKeyCopy>& keys, uint64_t readTime) {
    DecodedDataSet set;
    set.result = result;
    set.readTime = readTime;
    if (result != ERROR_SUCCESS) return set;
    for (const RegistryKeyCopy& k : keys) {
        DecodedKey key;
        key.path = k.path;
        key.subkey = subkeyOf(k.path);
        key.volatileKey = k.volatileKey;
        key.volatilityKnown = k.volatilityKnown;
        key.lastWrite = k.lastWrite;
        key.known = false;
        for (const char* known : kDataSetKeys)
            if (key.subkey == known) key.known = true;
        for (const RegistryValueCopy& value : k.values)
            key.values.push_back(decodeValue(key.subkey, value.name, value.type, value.data));
        set.keys.push_back(std::move(key));
    }
    for (const char* known : kDataSetKeys) {
        bool found = false;
        for (const DecodedKey& k : set.keys)
            if (k.subkey == known) found = true;
        if (!found) set.missingKeys.push_back(known);
    }
    return set;
}

std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string printableText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}
