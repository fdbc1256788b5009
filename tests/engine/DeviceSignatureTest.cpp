/*
 * Checks how DeviceSignature is written to JSON and how strictly it is read back. The service list
 * is the one required key, while name, company and beacon are optional and read the same whether
 * null or absent. Anything of the wrong type or range has to throw instead of giving a half-read
 * signature.
 */
#include <gtest/gtest.h>

#include "engine/DeviceSignature.h"
#include "engine/Json.h"

using namespace corvane;
using nlohmann::json;

TEST(DeviceSignature, JsonRoundTrip) {
    DeviceSignature full{"Anna’s iPhone", 76, {"180D", "FE9F"}, "iBeacon 01020304-0506-0708-090A-0B0C0D0E0F10 1/2"};
    json j = full;
    EXPECT_EQ(j.get<DeviceSignature>(), full);

    DeviceSignature bare;
    json b = bare;
    // Empty optionals are left out, but the empty list is written, because reading fails without
    // it.
    EXPECT_EQ(b.dump(), R"({"serviceUUIDs":[]})");
    EXPECT_EQ(b.get<DeviceSignature>(), bare);
}

TEST(DeviceSignature, Reading) {
    EXPECT_EQ(json::parse(R"({"serviceUUIDs":[],"name":null,"companyID":null,"beacon":null})").get<DeviceSignature>(),
              DeviceSignature{});
    EXPECT_EQ(json::parse(R"({"serviceUUIDs":["180D"],"companyID":65535})").get<DeviceSignature>(),
              (DeviceSignature{std::nullopt, 65535, {"180D"}, std::nullopt}));

    // Company identifiers have 16 bits, so 65535 is the largest accepted. Plain narrowing would
    // turn 65536 into 0 and -1 into 65535, which is why both must throw.
    for (const char* text : {
             R"({})",
             R"({"name":"Watch"})",
             R"({"serviceUUIDs":null})",
             R"({"serviceUUIDs":"180D"})",
             R"({"serviceUUIDs":[1]})",
             R"({"serviceUUIDs":[],"name":5})",
             R"({"serviceUUIDs":[],"companyID":"76"})",
             R"({"serviceUUIDs":[],"companyID":65536})",
             R"({"serviceUUIDs":[],"companyID":-1})",
             R"({"serviceUUIDs":[],"companyID":1.5})",
             R"({"serviceUUIDs":[],"beacon":true})",
             R"([])",
         }) {
        SCOPED_TRACE(text);
        EXPECT_ANY_THROW((void)json::parse(text).get<DeviceSignature>());
    }
}
