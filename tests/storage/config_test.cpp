/*
 * Tests the base-currency settings. A default currency is detected from a LocaleProbe, and the
 * config file is written in an exact JSON layout. Loading and saving go through the data folder
 * that DataDirTest sets up, legacy files are copied into that folder, and a default data folder is
 * chosen. A LocaleProbe is built from two callables, one for the locale and one for the time-zone
 * abbreviation, so tests can feed in values or exceptions. init_base_currency has to run before
 * BASE_CURRENCY or set_base_currency is checked.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "storage/config.h"
#include "temp_data_dir.h"

namespace quillbrook {
namespace {

using testing::DataDirTest;
using testing::read_text;
using testing::write_text;

// One probe input and the currency expected from it; a nullopt field stands for a probe that
// reports nothing, which is not the same as an empty string.
struct LocaleCase {
    std::optional<std::string> locale;
    std::optional<std::string> zone;
    std::string expected;
};

// A locale that maps to a currency wins over the zone (en_CA with AEST gives CAD), but en_US does
// not decide: with AEST it gives AUD and with CET it falls through to USD. Matching ignores case
// (en_au, acdt), and an empty or unknown locale leaves the zone to decide.
TEST(DetectDefaultCurrency, LocaleThenTimeZone) {
    const std::vector<LocaleCase> cases = {
        {"en_AU", "UTC", "AUD"},      {"fr_CA", "UTC", "CAD"},  {"zh_TW", "UTC", "TWD"},
        {"zh_Hant", "UTC", "TWD"},    {"en_US", "AEST", "AUD"}, {"en_US", "CET", "USD"},
        {"", "ACST", "AUD"},          {"", "UTC", "USD"},       {"en_CA", "AEST", "CAD"},
        {std::nullopt, "AWST", "AUD"}, {"en_US", std::nullopt, "USD"}, {"en_au", "UTC", "AUD"},
        {"de_DE", "acdt", "AUD"},
    };
    for (const auto& c : cases) {
        // The lambdas capture c by reference, which holds only because _detect_default_currency
        // calls them within this iteration.
        LocaleProbe probe{[&] { return c.locale; }, [&] { return c.zone; }};
        EXPECT_EQ(_detect_default_currency(probe), c.expected)
            << "locale " << c.locale.value_or("<unknown>") << ", zone " << c.zone.value_or("<unknown>");
    }
}

// A probe that throws counts as giving no answer: both throwing ends at USD, and a throwing locale
// still lets the zone decide (AEDT gives AUD).
TEST(DetectDefaultCurrency, FailingProbesFallThrough) {
    LocaleProbe probe{[]() -> std::optional<std::string> { throw std::runtime_error("no locale"); },
                      []() -> std::optional<std::string> { throw std::runtime_error("no zone"); }};
    EXPECT_EQ(_detect_default_currency(probe), "USD");
    LocaleProbe zone_only{[]() -> std::optional<std::string> { throw std::runtime_error("no locale"); },
                          [] { return std::optional<std::string>("AEDT"); }};
    EXPECT_EQ(_detect_default_currency(zone_only), "AUD");
}

// Changes LC_ALL and TZ for the whole process and unsets each afterwards. The locale probe drops
// encoding and modifier suffixes (zh_Hant.UTF-8@euro gives zh_Hant) and reports the C locale as an
// empty string.
TEST(DetectDefaultCurrency, SystemProbeReadsEnvironment) {
    setenv("LC_ALL", "en_AU.UTF-8", 1);
    EXPECT_EQ(system_locale_probe().locale(), std::optional<std::string>("en_AU"));
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(system_locale_probe().locale(), std::optional<std::string>(""));
    setenv("LC_ALL", "zh_Hant.UTF-8@euro", 1);
    EXPECT_EQ(system_locale_probe().locale(), std::optional<std::string>("zh_Hant"));
    unsetenv("LC_ALL");
    setenv("TZ", "Australia/Sydney", 1);
    EXPECT_EQ(system_locale_probe().zone_abbreviation(), std::optional<std::string>("AEST"));
    unsetenv("TZ");
}

// format_config uses a two-space indent, keeps members in insertion order, adds no trailing
// newline and writes an empty object as {}; non-ASCII text is escaped, with a character beyond
// U+FFFF written as a surrogate pair.
TEST(ConfigFormat, ExactBytes) {
    nlohmann::ordered_json simple = {{"base_currency", "AUD"}};
    EXPECT_EQ(format_config(simple), "{\n  \"base_currency\": \"AUD\"\n}");

    // ordered_json keeps insertion order, which is why zeta stays ahead of base_currency in the
    // expected text.
    nlohmann::ordered_json mixed = nlohmann::ordered_json::object();
    mixed["zeta"] = "caf\xC3\xA9 \xF0\x9F\x87\xA6";  // é and a character beyond U+FFFF
    mixed["base_currency"] = "TWD";
    mixed["list"] = {1, 2.5};
    EXPECT_EQ(format_config(mixed),
              "{\n  \"zeta\": \"caf\\u00e9 \\ud83c\\udde6\",\n  \"base_currency\": \"TWD\",\n"
              "  \"list\": [\n    1,\n    2.5\n  ]\n}");
    EXPECT_EQ(format_config(nlohmann::ordered_json::object()), "{}");
}

class ConfigTest : public DataDirTest {};

// Detection alone does not create the config file.
TEST_F(ConfigTest, NoFileMeansDetectedDefaultAndNothingWritten) {
    LocaleProbe probe{[] { return std::optional<std::string>("en_CA"); }, [] { return std::optional<std::string>("UTC"); }};
    init_base_currency(probe);
    EXPECT_EQ(BASE_CURRENCY(), "CAD");
    EXPECT_FALSE(std::filesystem::exists(CONFIG_FILE()));
}

// Saving rewrites the whole file in format_config layout, keeping members other than
// base_currency, such as window, in their original order.
TEST_F(ConfigTest, SettingsChangeKeepsOtherMembersInOrder) {
    write_text(CONFIG_FILE(), "{\"base_currency\": \"TWD\", \"window\": {\"w\": 3}}");
    init_base_currency();
    EXPECT_EQ(BASE_CURRENCY(), "TWD");
    set_base_currency("AUD");
    EXPECT_EQ(BASE_CURRENCY(), "AUD");
    EXPECT_EQ(read_text(CONFIG_FILE()),
              "{\n  \"base_currency\": \"AUD\",\n  \"window\": {\n    \"w\": 3\n  }\n}");
}

// A code outside SUPPORTED_CURRENCIES is taken as stored, not replaced by the detected default.
TEST_F(ConfigTest, UnsupportedCodeIsUsedAsIs) {
    write_text(CONFIG_FILE(), "{\"base_currency\": \"EUR\"}");
    init_base_currency();
    EXPECT_EQ(BASE_CURRENCY(), "EUR");
}

// Each text is one that _load_config rejects: empty, not JSON, or JSON that is not an object.
// init_base_currency then falls back to the probe's AUD and leaves the file byte for byte
// unchanged.
TEST_F(ConfigTest, BrokenFileIsLeftAloneAndDefaultUsed) {
    LocaleProbe probe{[] { return std::optional<std::string>("en_AU"); }, [] { return std::optional<std::string>("UTC"); }};
    for (const std::string& broken : std::vector<std::string>{"", "{not json", "[\"AUD\"]", "\"USD\""}) {
        write_text(CONFIG_FILE(), broken);
        EXPECT_THROW(_load_config(), ConfigError) << broken;
        init_base_currency(probe);
        EXPECT_EQ(BASE_CURRENCY(), "AUD") << broken;
        EXPECT_EQ(read_text(CONFIG_FILE()), broken);
    }
    // A later explicit choice replaces it, keeping the unreadable text aside.
    set_base_currency("USD");
    // The unreadable text is put at the config path plus .unreadable; it holds "USD" because that
    // was the last broken text the loop wrote.
    EXPECT_EQ(read_text(CONFIG_FILE()), "{\n  \"base_currency\": \"USD\"\n}");
    EXPECT_EQ(read_text(CONFIG_FILE().string() + ".unreadable"), "\"USD\"");
}

// After the write throws, both BASE_CURRENCY and current_config must still hold the old value.
TEST_F(ConfigTest, FailedSaveKeepsCurrentValues) {
    write_text(CONFIG_FILE(), "{\"base_currency\": \"TWD\"}");
    init_base_currency();
    std::filesystem::remove(CONFIG_FILE());
    std::filesystem::create_directory(CONFIG_FILE());  // a folder in its place: the save must fail
    EXPECT_ANY_THROW(set_base_currency("AUD"));
    EXPECT_EQ(BASE_CURRENCY(), "TWD");
    EXPECT_EQ(current_config()["base_currency"], "TWD");
}

// _migrate_legacy_data copies files from legacy_dir into the data folder with their mode and both
// times. It does not overwrite a file already there (trades.csv stays "mine") and does not delete
// the source.
TEST_F(ConfigTest, LegacyFilesCopiedOnceWithTimesAndModes) {
    const auto legacy = legacy_dir();
    std::filesystem::create_directories(legacy);
    write_text(legacy / "trades.csv", "legacy trades");
    write_text(legacy / "incomes.csv", "legacy incomes");
    write_text(legacy / "config.json", "{\"base_currency\": \"TWD\"}");
    chmod((legacy / "incomes.csv").c_str(), 0600);
    // utimensat takes the access time first, then the modification time.
    const timespec old_times[2] = {{1000000000, 0}, {1100000000, 0}};
    utimensat(AT_FDCWD, (legacy / "incomes.csv").c_str(), old_times, 0);
    write_text(data / "trades.csv", "mine");

    _migrate_legacy_data();

    struct stat st {};  // before anything reads the copy and moves its access time
    // Masking with 07777 compares only the permission and special bits, not the file-type bits.
    ASSERT_EQ(stat((data / "incomes.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(read_text(data / "trades.csv"), "mine");
    EXPECT_EQ(read_text(data / "incomes.csv"), "legacy incomes");
    EXPECT_TRUE(std::filesystem::exists(legacy / "incomes.csv"));  // nothing removed

    // config.json is among the copied files, so the next init loads TWD from the copy.
    init_base_currency();
    EXPECT_EQ(BASE_CURRENCY(), "TWD");  // the copied configuration is the one loaded
}

TEST_F(ConfigTest, NoLegacyFolderDoesNothing) {
    _migrate_legacy_data();
    EXPECT_TRUE(std::filesystem::is_empty(data));
}

// The second argument is an optional XDG data folder, used only when it is an absolute path;
// otherwise the home folder plus .local/share is used.
TEST(DataFolder, PlatformDefault) {
    EXPECT_EQ(default_data_dir("/home/ann", nullptr), "/home/ann/.local/share/Quillbrook");
    EXPECT_EQ(default_data_dir("/home/ann", "/xdg"), "/xdg/Quillbrook");
    EXPECT_EQ(default_data_dir("/home/ann", "relative"), "/home/ann/.local/share/Quillbrook");
}

}  // namespace
}  // namespace quillbrook
