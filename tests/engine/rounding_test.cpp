#include "engine/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillbrook {
namespace {

struct RoundCase {
    double value;
    int ndigits;
    double expected;
};

class RoundHalfEven : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundHalfEven, MatchesDecimalRoundingOfTheExactBinaryValue) {
    const auto& c = GetParam();
    const double got = round_half_even(c.value, c.ndigits);
    EXPECT_EQ(got, c.expected) << c.value << " to " << c.ndigits;
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundHalfEven,
    ::testing::Values(
        // exact binary ties go to the even digit
        RoundCase{0.125, 2, 0.12}, RoundCase{0.375, 2, 0.38}, RoundCase{-0.125, 2, -0.12}, RoundCase{2.5, 0, 2.0},
        RoundCase{3.5, 0, 4.0}, RoundCase{1.03125, 4, 1.0312},
        // decimal "ties" that are not ties in binary follow the stored value
        RoundCase{2.675, 2, 2.67}, RoundCase{1.005, 2, 1.0}, RoundCase{0.00005, 4, 0.0001},
        RoundCase{1.0000500000000001, 4, 1.0001},
        // ordinary values and sign of zero
        RoundCase{30.6, 2, 30.6}, RoundCase{-1234.5678, 2, -1234.57}, RoundCase{-0.001, 2, -0.0},
        RoundCase{1e20, 2, 1e20}, RoundCase{123.456789, 4, 123.4568}));

TEST(RoundHalfEvenSpecial, MissingAndInfiniteStayAsTheyAre) {
    EXPECT_TRUE(std::isnan(round_half_even(std::numeric_limits<double>::quiet_NaN(), 2)));
    EXPECT_EQ(round_half_even(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace quillbrook
