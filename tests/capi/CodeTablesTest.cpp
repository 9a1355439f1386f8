// The result-code tables of the C interface, each as a table of cases, and
// the broken-rule path for values outside the four fatal tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "capi/CReturnCodes.h"
#include "svapi/SVApi.h"
#include "svapi/SVApiC.h"

namespace {

using svapi::SVApi;

// The C++ value is held as a plain integer, so that a case can also name a value outside the
// enumeration.
struct Case {
    std::int32_t cppValue;
    int cCode;
};

// Enum has to be given explicitly because no argument mentions it. The callers wrap toCReturnCode
// in a lambda: it is overloaded for each enumeration, and an overload set cannot be deduced as
// Map.
template <typename Enum, typename Map>
void expectTable(const char* name, Map map, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(map(static_cast<Enum>(c.cppValue)), c.cCode) << name << " " << c.cppValue;
    }
}

TEST(CodeTables, MapEveryValueOfTheirEnumeration) {
    expectTable<SVApi::ReturnConnect>(
        "connect", [](SVApi::ReturnConnect r) { return svcapi::toCReturnCode(r); },
        {{SVApi::ConnectSuccess, SVC_CONNECT_SUCCESS},
         {SVApi::ConnectFailure, SVC_CONNECT_FAILURE},
         {SVApi::ConnectRefused, SVC_CONNECT_REFUSED}});
    // The numbers are part of the C interface, so they are pinned as literals; a renumbered
    // constant would otherwise pass the table above unnoticed.
    EXPECT_EQ(SVC_CONNECT_SUCCESS, 0);
    EXPECT_EQ(SVC_CONNECT_FAILURE, 3);
    EXPECT_EQ(SVC_CONNECT_REFUSED, 2);
    // No row of the table gives 1: this code has no counterpart in the C++ enumeration.
    EXPECT_EQ(SVC_CONNECT_NO_SESSION, 1);

    // Tracking and calibration keep their values.
    expectTable<SVApi::ReturnStart>(
        "tracking", [](SVApi::ReturnStart r) { return svcapi::toCReturnCode(r); },
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
    EXPECT_EQ(SVC_TRACKING_REFUSED_C, 4);
    EXPECT_EQ(SVC_TRACKING_FAILURE, 5);
    expectTable<SVApi::ReturnCalibrate>(
        "calibrate", [](SVApi::ReturnCalibrate r) { return svcapi::toCReturnCode(r); },
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}});
    EXPECT_EQ(SVC_CALIBRATE_BUSY, 4);
    EXPECT_EQ(SVC_CALIBRATE_FAILURE, 5);

    // Validation failure moves to 6: 5 is the missing result record.
    expectTable<SVApi::ReturnValidate>(
        "validate", [](SVApi::ReturnValidate r) { return svcapi::toCReturnCode(r); },
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 6}});
    EXPECT_EQ(SVC_VALIDATE_NULL_RESULT, 5);
    EXPECT_EQ(SVC_VALIDATE_FAILURE, 6);
}

TEST(CodeTables, TheOtherThreeGiveEveryOutsideValueAFixedCode) {
    // The extremes join the near misses so that a range check on one side only, or one with the
    // wrong signedness, is caught.
    constexpr std::int32_t kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kHighest = std::numeric_limits<std::int32_t>::max();
    // An outside value becomes 2, the code that also stands for no session, and not one of the
    // three results in the table. So 3 from C++ gives 2, while C code 3 means no data.
    expectTable<SVApi::ReturnNextData>(
        "next-data", [](SVApi::ReturnNextData r) { return svcapi::toCReturnCode(r); },
        {{SVApi::NextDataNew, 0}, {SVApi::NextDataNone, 3}, {SVApi::NextDataClosed, 4},
         {3, 2}, {-1, 2}, {kLowest, 2}, {kHighest, 2}});
    // Here outside values share the code of an ordinary failure, 3.
    expectTable<SVApi::ReturnSetActiveScreen>(
        "set-screen", [](SVApi::ReturnSetActiveScreen r) { return svcapi::toCReturnCode(r); },
        {{SVApi::SetScreenSuccess, 0}, {SVApi::SetScreenNotFound, 2},
         {SVApi::SetScreenFailure, 3}, {3, 3}, {-1, 3}, {kLowest, 3}, {kHighest, 3}});
    // The first outside value is 4, and it falls to the same code as a missing reply, 3.
    expectTable<SVApi::ReturnStreamEyeImages>(
        "stream", [](SVApi::ReturnStreamEyeImages r) { return svcapi::toCReturnCode(r); },
        {{SVApi::StreamSuccess, 0}, {SVApi::StreamNotConnected, 1},
         {SVApi::StreamUnavailable, 2}, {SVApi::StreamNoReply, 3}, {4, 3}, {-1, 3},
         {kLowest, 3}});
    // These codes belong to conditions outside the enumerations, so they are pinned separately
    // from the tables.
    EXPECT_EQ(SVC_NEXT_DATA_NULL_RECORD, 1);
    EXPECT_EQ(SVC_NEXT_DATA_NO_SESSION, 2);
    EXPECT_EQ(SVC_SET_SCREEN_NO_SESSION, 1);
}

class CodeTablesFatal : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A value outside one of the four fatal tables is a broken rule of our own:
// it ends the process with status 1, whatever the value's sign.
TEST_F(CodeTablesFatal, OutsideValuesEndTheProcess) {
    // The three enumerations in the loop run from 0 to 5, so 6 is the first value past the end and
    // -1 the first before the start.
    const std::int32_t outside[] = {6, -1, std::numeric_limits<std::int32_t>::min()};
    for (std::int32_t value : outside) {
        EXPECT_EXIT(svcapi::toCReturnCode(static_cast<SVApi::ReturnStart>(value)),
                    ::testing::ExitedWithCode(1), "")
            << value;
        EXPECT_EXIT(svcapi::toCReturnCode(static_cast<SVApi::ReturnCalibrate>(value)),
                    ::testing::ExitedWithCode(1), "")
            << value;
        EXPECT_EXIT(svcapi::toCReturnCode(static_cast<SVApi::ReturnValidate>(value)),
                    ::testing::ExitedWithCode(1), "")
            << value;
    }
    // The connect table is shorter, so 3 is already outside it, although the loop's enumerations
    // all contain 3. It is also the C code for failure, which must not be mistaken for a C++
    // value.
    EXPECT_EXIT(svcapi::toCReturnCode(static_cast<SVApi::ReturnConnect>(3)),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(svcapi::toCReturnCode(static_cast<SVApi::ReturnConnect>(-1)),
                ::testing::ExitedWithCode(1), "");
}

}  // namespace
