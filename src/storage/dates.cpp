/*
 * Reads a day from many written forms and reports the form it was read in. parse trims the text,
 * cuts a trailing time of day with drop_time, then tries parse_numeric before parse_named; each
 * returns the day with a form string built from conversion codes such as "%m/%d/%Y" or "%d %b %Y".
 * parse_day first tries a fast path for YYYY-MM-DD and only then the general parse.
 * parse_day_in_form compares the value's own form with the expected one and, for day-first forms,
 * re-reads the numbers day first. iso_day and display_day write a day back out.
 */
#include "storage/dates.h"

#include <array>
#include <cctype>
#include <vector>

namespace quillbrook {

using namespace std::chrono;

namespace {

// Three-letter names, indexed by month minus one; display_day writes them as stored, while
// month_number compares them lowercased.
const std::array<const char*, 12> MONTH_ABBR = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Already lowercase, because month_number compares them against a lowercased token.
const std::array<const char*, 12> MONTH_FULL = {"january", "february", "march",     "april",
                                                "may",     "june",     "july",      "august",
                                                "september", "october", "november", "december"};
// Weekday prefixes; is_weekday accepts any token that starts with one of them.
const std::array<const char*, 7> WEEKDAYS = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Empty text gives false, so an empty part between two separators fails every digit check that
// uses this.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// No sign and no overflow check; every caller here passes at most four digits already checked by
// all_digits, by fixed positions, or by a token's length.
int to_int(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Two-digit years pivot at 69: "68" gives 2068 and "69" gives 1969; any other length is taken as
// written.
int full_year(std::string_view y) {
    int v = to_int(y);
    if (y.size() == 2) return v < 69 ? 2000 + v : 1900 + v;  // the usual two-digit pivot
    return v;
}

// The range check runs before the casts to unsigned, so negative values never wrap; ok() then
// rejects days the month lacks, such as 2023-02-29.
std::optional<Day> make_day(int y, int m, int d) {
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    return sys_days{ymd};
}

// Month number for an English month name (full, three letters, or "Sept"); 0 otherwise.
int month_number(const std::string& token) {
    const std::string t = lower(token);
    for (int i = 0; i < 12; ++i) {
        if (t == MONTH_FULL[static_cast<std::size_t>(i)]) return i + 1;
        if (t == lower(MONTH_ABBR[static_cast<std::size_t>(i)])) return i + 1;
    }
    // "Sept" is the only four-letter abbreviation accepted.
    if (t == "sept") return 9;
    return 0;
}

// A token starting with a weekday prefix passes if it is exactly three letters, or if it is
// longer, as "Monday" is, and month_number does not read it as a month.
bool is_weekday(const std::string& token) {
    const std::string t = lower(token);
    for (const char* w : WEEKDAYS)
        if (t.rfind(w, 0) == 0 && (t.size() == 3 || month_number(t) == 0)) return true;
    return false;
}

// Strips a trailing time of day ("10:30", "10:30:00.5", "T10:30:00Z", "3:05 PM", "+10:00").
std::string_view drop_time(std::string_view s) {
    // Each space or 'T' is tried as the start of a time; the first one followed by one or two
    // digits and a colon, with only time characters after that, cuts the text there.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != ' ' && s[i] != 'T') continue;
        std::size_t j = i;
        while (j < s.size() && (s[j] == ' ' || s[j] == 'T')) ++j;
        std::size_t k = j;
        while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
        // Example: in "2024-01-05T10:30Z" the 'T' is followed by "10" and a colon and the rest is
        // all time characters, so "2024-01-05" is returned; in "5 Jan 2024" no digits after a
        // blank reach a colon, so every position is skipped.
        if (k == j || k - j > 2 || k >= s.size() || s[k] != ':') continue;
        // Validate the rest as a time: digits, ':', '.', zone marks, AM/PM, blanks.
        bool ok = true;
        for (std::size_t m = k; m < s.size() && ok; ++m) {
            char c = s[m];
            ok = std::isdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == ' ' ||
                 c == '+' || c == '-' || c == 'Z' || c == 'A' || c == 'P' || c == 'M' || c == 'a' ||
                 c == 'p' || c == 'm';
        }
        // Cuts at the first blank or 'T' of the run; parse removes any blanks left at the end.
        if (ok) return s.substr(0, i);
    }
    // With no time found, the whole text is the date.
    return s;
}

// A day with the form it was written in; date_form and parse_day_in_form compare the forms of
// values.
struct Parsed {
    Day day;
    std::string form;
};

// Field order of a three-part numeric date.
enum class Order { YMD, MDY, DMY };

// Expects three digit-only parts. YMD needs a four-digit year and at most two digits for month and
// day; MDY and DMY need one- or two-digit first parts and a two- or four-digit year last, and DMY
// swaps the first two numbers before make_day.
std::optional<Day> numeric_in_order(const std::vector<std::string_view>& p, Order order) {
    switch (order) {
        case Order::YMD:
            if (p[0].size() != 4 || p[1].size() > 2 || p[2].size() > 2) return std::nullopt;
            return make_day(to_int(p[0]), to_int(p[1]), to_int(p[2]));
        case Order::MDY:
        case Order::DMY: {
            if (p[0].size() > 2 || p[1].size() > 2 || (p[2].size() != 4 && p[2].size() != 2)) return std::nullopt;
            int a = to_int(p[0]), b = to_int(p[1]);
            return order == Order::MDY ? make_day(full_year(p[2]), a, b) : make_day(full_year(p[2]), b, a);
        }
    }
    return std::nullopt;
}

// YMD always gets "%Y" because numeric_in_order demands four digits there. Example: DMY with '.'
// and a two-digit year gives "%d.%m.%y".
std::string numeric_form(Order order, char sep, std::size_t year_len) {
    const char* y = year_len == 2 ? "%y" : "%Y";
    std::string s(1, sep);
    switch (order) {
        case Order::YMD: return std::string("%Y") + s + "%m" + s + "%d";
        case Order::MDY: return "%m" + s + "%d" + s + y;
        case Order::DMY: return "%d" + s + "%m" + s + y;
    }
    return {};
}

// Numeric forms: Y-M-D, M/D/Y (D/M/Y when the first number cannot be a month), YYYYMMDD.
std::optional<Parsed> parse_numeric(std::string_view s) {
    // Eight digits without separators are read only as YYYYMMDD.
    if (s.size() == 8 && all_digits(s)) {
        auto d = make_day(to_int(s.substr(0, 4)), to_int(s.substr(4, 2)), to_int(s.substr(6, 2)));
        if (!d) return std::nullopt;
        return Parsed{*d, "%Y%m%d"};
    }
    // Splits on '/', '-' or '.'; text that mixes two of them, as "2024-01/05", is rejected.
    char sep = 0;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '/' || s[i] == '-' || s[i] == '.') {
            if (i < s.size()) {
                if (sep && s[i] != sep) return std::nullopt;
                sep = s[i];
            }
            // The last part is pushed when i reaches the end of the text.
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // Exactly three parts and at least one separator are needed, so "2024" alone fails here.
    if (parts.size() != 3 || !sep) return std::nullopt;
    for (auto p : parts)
        if (!all_digits(p)) return std::nullopt;
    // A first number longer than two digits is no month or day (and may not fit an int).
    Order order = parts[0].size() == 4                          ? Order::YMD
                  : parts[0].size() <= 2 && to_int(parts[0]) > 12 ? Order::DMY
                                                                  : Order::MDY;
    // Example: "13/01/2024" starts with 13, which cannot be a month, so it is read DMY as 13
    // January 2024 with form "%d/%m/%Y"; "01/02/2024" stays MDY, 2 January. A three-digit first
    // part falls to MDY and fails its length check.
    auto d = numeric_in_order(parts, order);
    if (!d) return std::nullopt;
    return Parsed{*d, numeric_form(order, sep, parts[2].size())};
}

// Forms with an English month name: "5 Jan 2024", "January 5, 2024", "05-Jan-24", "Fri, 5 Jan 2024".
std::optional<Parsed> parse_named(std::string_view s) {
    // A run of only letters or only digits.
    struct Token {
        std::string text;
        bool alpha;
    };
    std::vector<Token> tokens;
    std::string form;  // the written shape, tokens replaced by their kind
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        // Letters and digits end each other's tokens, so "05Jan24" splits into "05", "Jan" and
        // "24".
        if (std::isalpha(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) {
            bool alpha = std::isalpha(static_cast<unsigned char>(c));
            std::size_t j = i;
            while (j < s.size() && (alpha ? std::isalpha(static_cast<unsigned char>(s[j]))
                                          : std::isdigit(static_cast<unsigned char>(s[j]))))
                ++j;
            tokens.push_back({std::string(s.substr(i, j - i)), alpha});
            // Each token leaves a one-byte placeholder in form, one byte for letters and another
            // for digits; separators stay as written.
            form += alpha ? "\x01" : "\x02";
            i = j;
        } else if (c == ' ' || c == ',' || c == '-' || c == '/' || c == '.') {
            form += c;
            ++i;
        } else {
            // Any other character rejects the text.
            return std::nullopt;
        }
    }
    // Zero marks a month not yet seen, and -1 a day or year not yet seen.
    int month = 0, day_value = -1, year_value = -1;
    std::string shape;
    std::size_t token_index = 0;
    // Rebuilds the shape with a code per placeholder: "January 5, 2024" becomes "%B %d, %Y".
    for (char f : form) {
        if (f != '\x01' && f != '\x02') {
            shape += f;
            continue;
        }
        const Token& t = tokens[token_index++];
        if (t.alpha) {
            // Only the first month name counts; any later letters token that is no leading weekday
            // rejects the text.
            if (int m = month_number(t.text); m && !month) {
                month = m;
                // Three letters give "%b"; a full name or "Sept" gives "%B".
                shape += t.text.size() == 3 ? "%b" : "%B";
            } else if (is_weekday(t.text) && !month && day_value < 0 && year_value < 0) {
                shape += "%a";
            } else {
                return std::nullopt;
            }
        } else if (t.text.size() == 4 && year_value < 0) {
            year_value = to_int(t.text);
            shape += "%Y";
        } else if (t.text.size() <= 2 && day_value < 0) {
            day_value = to_int(t.text);
            shape += "%d";
        } else if (t.text.size() <= 2 && year_value < 0) {
            year_value = full_year(t.text);
            shape += "%y";
        } else {
            // A third short number, or one of three or more than four digits, rejects the text.
            return std::nullopt;
        }
    }
    // Month, day and year are all required.
    if (!month || day_value < 0 || year_value < 0) return std::nullopt;
    auto d = make_day(year_value, month, day_value);
    if (!d) return std::nullopt;
    return Parsed{*d, shape};
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<Parsed> parse(const std::string& text) {
    const std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    std::string_view date_part = drop_time(t);
    while (!date_part.empty() && date_part.back() == ' ') date_part.remove_suffix(1);
    // Numeric forms are tried first; text without a month name never passes parse_named.
    if (auto p = parse_numeric(date_part)) return p;
    return parse_named(date_part);
}

}  // namespace

namespace {
// The stored form, YYYY-MM-DD, read without the general machinery: every view read meets it.
std::optional<std::optional<Day>> parse_iso_fast(const std::string& t) {
    // The outer optional says whether the text has the ISO shape; the inner one is make_day's
    // result, so "2023-02-30" gives an empty day without falling back to the general parse.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    return make_day(to_int(std::string_view(t).substr(0, 4)), to_int(std::string_view(t).substr(5, 2)),
                    to_int(std::string_view(t).substr(8, 2)));
}
}  // namespace

std::optional<Day> parse_day(const std::string& text) {
    if (auto fast = parse_iso_fast(text)) return *fast;
    auto p = parse(text);
    if (!p) return std::nullopt;
    return p->day;
}

// Returns the form built by parse, such as "%Y-%m-%d" for "2024-01-05"; ISO text takes no fast
// path here.
std::optional<std::string> date_form(const std::string& text) {
    auto p = parse(text);
    if (!p) return std::nullopt;
    return p->form;
}

std::optional<Day> parse_day_in_form(const std::string& text, const std::string& form) {
    auto p = parse(text);
    // A value read in exactly the expected form needs nothing more.
    if (p && p->form == form) return p->day;
    // Day-first forms: a value whose first number could be a month is still read day first.
    if (form.rfind("%d", 0) == 0 && form.size() >= 8 && form[3] == '%' && form[4] == 'm') {
        // Reached only for forms starting "%d", a separator, "%m": "05/01/2024" reads as MDY by
        // itself, but under "%d/%m/%Y" it is re-read as 5 January.
        const std::string t = trim(text);
        std::string_view s = drop_time(t);
        while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
        // The separator comes from the form; text using another one splits into fewer than three
        // parts.
        const char sep = form[2];
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= s.size(); ++i) {
            if (i == s.size() || s[i] == sep) {
                parts.push_back(s.substr(start, i - start));
                start = i + 1;
            }
        }
        if (parts.size() != 3) return std::nullopt;
        for (auto part : parts)
            if (!all_digits(part)) return std::nullopt;
        // The year length must match the form: "05/01/24" fits "%d/%m/%y" but not "%d/%m/%Y".
        const bool short_year = form.substr(form.size() - 2) == "%y";
        if ((parts[2].size() == 2) != short_year) return std::nullopt;
        // numeric_in_order still checks part lengths and the calendar.
        return numeric_in_order(parts, Order::DMY);
    }
    return std::nullopt;
}

// Zero-padded month and day, year at least four digits: 2024-01-05.
std::string iso_day(Day d) {
    year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// The day is not padded: 5 Jan 2024.
std::string display_day(Day d) {
    year_month_day ymd{d};
    return std::to_string(static_cast<unsigned>(ymd.day())) + " " +
           MONTH_ABBR[static_cast<unsigned>(ymd.month()) - 1] + " " +
           std::to_string(static_cast<int>(ymd.year()));
}

}  // namespace quillbrook
