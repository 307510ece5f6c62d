// A data set saved as JSON and read back: the same keys, names, types and bytes, also for values that cannot be
// decoded; and a malformed document refused with its place.
#include <gtest/gtest.h>

#include "dataset/published_input.h"
#include "record_fixtures.h"
#include "views/dataset_json.h"

namespace {

TEST(PublishedInput, ASavedDataSetReadsBackByteForByte) {
    std::vector<RegistryKeyCopy> keys = {
        {"SYSTEM\\VelmarStorage\\Ide",
         true,
         true,
         {{"MibStats", REG_BINARY, {14, 2, 60, 0, 0, 0}}, {"Odd", REG_SZ, {'x', 0}}}},
        {"SYSTEM\\VelmarStorage\\Ide\\AtaDisk",
         false,
         true,
         {{"AtaDisk000", REG_BINARY, recordBytes(sampleDisk())}, {"AtaDisk001", REG_BINARY, {}}}},
    };
    std::string saved = dumpJson({{"published", publishedJson(decodeDataSet(0, keys))}});
    std::vector<RegistryKeyCopy> back;
    LONG result = -1;
    std::string error;
    ASSERT_TRUE(readPublishedJson(saved, &back, &result, &error)) << error;
    EXPECT_EQ(0, result);
    ASSERT_EQ(keys.size(), back.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].path, back[i].path);
        EXPECT_EQ(keys[i].volatileKey, back[i].volatileKey);
        ASSERT_EQ(keys[i].values.size(), back[i].values.size());
        for (size_t j = 0; j < keys[i].values.size(); ++j) {
            EXPECT_EQ(keys[i].values[j].name, back[i].values[j].name);
            EXPECT_EQ(keys[i].values[j].type, back[i].values[j].type);
            EXPECT_EQ(keys[i].values[j].data, back[i].values[j].data);
        }
    }
}

TEST(PublishedInput, MalformedDocumentsAreRefusedWithTheirPlace) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"not json", "input: not JSON"},
        {R"({"published": {"values": []}})", "published: expected an object with \"keys\""},
        {R"({"keys": [{"values": []}]})", "input.keys[0].key: expected a string"},
        {R"({"keys": [{"key": "HKLM\\X"}]})", "input.keys[0].values: expected an array"},
        {R"({"keys": [{"key": "HKLM\\X", "values": [{"name": "A", "hex": "0"}]}]})", "input.keys[0].values[0].hex"},
        {R"({"keys": [{"key": "HKLM\\X", "values": [{"name": "A", "hex": "zz"}]}]})", "input.keys[0].values[0].hex"},
        {R"({"keys": [{"key": "HKLM\\X", "values": [{"name": "A", "type": "REG_FOO", "hex": ""}]}]})",
         "input.keys[0].values[0].type"},
    };
    for (const Case& c : cases) {
        std::vector<RegistryKeyCopy> keys;
        LONG result = 0;
        std::string error;
        EXPECT_FALSE(readPublishedJson(c.text, &keys, &result, &error)) << c.text;
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << c.text << " gave: " << error;
    }
}

}  // namespace
