/*
 * Checks the fixed reference tables: supported currencies and exchanges in set order, currency
 * pairs built from them, and lookup over ordered key-value lists, which gives an empty string for
 * an unknown key.
 */
#include <gtest/gtest.h>

#include "storage/reference.h"

namespace quillbrook {
namespace {

// Each ordered pair of two different supported currencies, 4 times 3 giving 12, in currency-list
// order, written as both codes followed by =X.
TEST(ReferenceTables, FxPairsAreEveryOrderedPairInTableOrder) {
    const std::vector<std::string> expected = {"AUDCAD=X", "AUDTWD=X", "AUDUSD=X", "CADAUD=X",
                                               "CADTWD=X", "CADUSD=X", "TWDAUD=X", "TWDCAD=X",
                                               "TWDUSD=X", "USDAUD=X", "USDCAD=X", "USDTWD=X"};
    EXPECT_EQ(SUPPORTED_FX_PAIRS, expected);
    for (const auto& p : SUPPORTED_FX_PAIRS) EXPECT_NE(p.substr(0, 3), p.substr(3, 3)) << p;
}

TEST(ReferenceTables, OrdersAndLookups) {
    EXPECT_EQ(SUPPORTED_CURRENCIES, (std::vector<std::string>{"AUD", "CAD", "TWD", "USD"}));
    EXPECT_EQ(SUPPORTED_EXCHANGES, (std::vector<std::string>{"US", "TW", "TWO", "AX", "TO"}));
    EXPECT_EQ(EXCHANGE_CURRENCIES.front().first, "US");
    EXPECT_EQ(lookup(EXCHANGE_CURRENCIES, "TWO"), "TWD");
    EXPECT_EQ(lookup(EXCHANGE_NAMES, "TWO"), "OTC Market (Taiwan)");
    EXPECT_EQ(lookup(CURRENCY_ICONS, "AUD"), "\xF0\x9F\x87\xA6\xF0\x9F\x87\xBA");
    EXPECT_EQ(lookup(EXCHANGE_ICONS, "XX"), "");
    // CURRENCY_ICONS has its own order: USD is its second entry, not CAD.
    EXPECT_EQ(CURRENCY_ICONS[1].first, "USD");
}

}  // namespace
}  // namespace quillbrook
