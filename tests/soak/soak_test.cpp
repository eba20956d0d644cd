// Soak test: the real quillbrook binary, headless, over a fake market-data service on
// loopback, worked by concurrent clients through its forms, uploads, pages and JSON API for a
// set time. It checks that no request fails or answers a status its route may not give, that
// the ledger holds exactly what the successful requests wrote, that the server's memory stays
// flat, and that the figures after the run equal those of a fresh process on the same data.
//
// The run is made of rounds. At the start of each round every client stops; one client checks
// the whole ledger (download and database) against the clients' models and uploads a new pair
// of CSV files, which replace both tables and hand each client its starting records. Then every
// client adds, edits and deletes only records carrying its own note tag, keeping its own model.
// A record's id changes with every write of its table (and a stale id names no row), so a
// client finds the current id by searching for the tag, and a change answered 404 is retried.
//
// Usage: soak_test --binary <quillbrook> [--seconds 90] [--clients 8] [--round-seconds 15] [--keep]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "market/fake_yahoo.h"

// The process environment, copied (with some entries dropped) into the spawned server's
// environment.
extern char** environ;

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillbrook::Day;
using quillbrook::testing::FakeAnswer;
using quillbrook::testing::FakeYahoo;

// ---------------------------------------------------------------- options and bookkeeping

struct Options {
    // Path of the quillbrook executable. It is required, and main rejects an empty value.
    std::string binary;
    // Length of the load phase in seconds. Settling, the restart and the summary come after it.
    int seconds = 90;
    int clients = 8;
    // Length of one round. Run splits the load phase into ceil(seconds / round_seconds) rounds.
    int round_seconds = 15;
    // Keeps the work folder even after a passing run. A failing run always keeps it.
    bool keep = false;
};

// Everything that went wrong, and what was asked of the server.
class Tally {
public:
    // Counts every answered request by kind and by status. A 5xx is only tallied here; it becomes
    // a failed check when the caller's allowed set lacks it.
    void request(const std::string& kind, int status) {
        std::lock_guard lock(mutex_);
        ++by_kind_[kind];
        ++by_status_[status];
        if (status >= 500) ++server_errors_;
    }
    // A request with no answer at all still counts under its kind, and is always a failed check.
    void connection_error(const std::string& kind, const std::string& what) {
        std::lock_guard lock(mutex_);
        ++by_kind_[kind];
        ++connection_errors_;
        note_locked("connection error on " + kind + ": " + what);
    }
    void fail(const std::string& what) {
        std::lock_guard lock(mutex_);
        note_locked(what);
    }
    // Events are counted but are not failures, for example a stale id that was retried.
    void count(const std::string& event) {
        std::lock_guard lock(mutex_);
        ++events_[event];
    }
    // Connection errors are included, because connection_error also increments by_kind_.
    long total() const {
        std::lock_guard lock(mutex_);
        long n = 0;
        for (const auto& [k, c] : by_kind_) n += c;
        return n;
    }
    std::size_t failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    void print(std::ostream& out) const {
        std::lock_guard lock(mutex_);
        long total = 0;
        for (const auto& [k, n] : by_kind_) total += n;
        out << "requests: " << total << "\n";
        for (const auto& [k, n] : by_kind_) out << "  " << k << ": " << n << "\n";
        out << "statuses:";
        for (const auto& [s, n] : by_status_) out << " " << s << "=" << n;
        out << "\n";
        if (!events_.empty()) {
            out << "events:";
            for (const auto& [e, n] : events_) out << " " << e << "=" << n;
            out << "\n";
        }
        out << "connection errors: " << connection_errors_ << "\n";
        out << "5xx answers: " << server_errors_ << "\n";
        out << "failed checks: " << failures_ << "\n";
        for (const auto& m : messages_) out << "  FAIL " << m << "\n";
        // Only the first 30 messages are kept, so the rest appear only as a count.
        if (failures_ > messages_.size()) out << "  ... and " << failures_ - messages_.size() << " more\n";
    }

private:
    // Callers must already hold mutex_. Each message also goes to stderr at once, so failures show
    // while the run is still going.
    void note_locked(const std::string& what) {
        ++failures_;
        if (messages_.size() < 30) messages_.push_back(what);
        std::cerr << "FAIL " << what << std::endl;
    }
    // Mutable, so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::map<std::string, long> by_kind_;
    std::map<int, long> by_status_;
    std::map<std::string, long> events_;
    long server_errors_ = 0;
    long connection_errors_ = 0;
    std::size_t failures_ = 0;
    std::vector<std::string> messages_;
};

// One tally is shared by every client thread, the checker and the main thread; each of its public
// methods locks mutex_.
Tally tally;

// The server process of the moment, for the watchdog to end.
std::atomic<pid_t> current_server{-1};

// ---------------------------------------------------------------- ledger records

struct Trade {
    // Text fields are compared exactly as stored, so the case and spacing the model holds must
    // match what the server keeps.
    std::string date, ticker, exchange, currency;
    // Absent when no exchange rate was given: a blank cell in the CSV files, NULL in the database
    // and "-" in a key.
    std::optional<double> fx;
    std::string type;
    double quantity = 0, price = 0, fees = 0;
    std::string note;
};

// An income record; tax_credit is sent in the form as "imputation".
struct Income {
    std::string date, ticker, exchange, currency;
    std::optional<double> fx;
    double amount = 0, tax_credit = 0, fees = 0;
    std::string note;
};

// %.17g round-trips a double, so equal text means equal values. For example, 0.1 prints as
// 0.10000000000000001.
std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}
// Absent and present rates produce different keys, so an fx lost or gained on the way shows up as
// a mismatch.
std::string opt_num(const std::optional<double>& v) { return v ? num(*v) : std::string("-"); }

// One line per record holding every field, for comparing multisets.
std::string key(const Trade& t) {
    // All fields are joined with '|', so two records with equal keys are equal in every field,
    // note included.
    return t.date + "|" + t.ticker + "|" + t.exchange + "|" + t.currency + "|" + opt_num(t.fx) + "|" + t.type + "|" +
           num(t.quantity) + "|" + num(t.price) + "|" + num(t.fees) + "|" + t.note;
}
std::string key(const Income& i) {
    return i.date + "|" + i.ticker + "|" + i.exchange + "|" + i.currency + "|" + opt_num(i.fx) + "|" + num(i.amount) +
           "|" + num(i.tax_credit) + "|" + num(i.fees) + "|" + i.note;
}

// A decimal as the forms and files carry it: up to `decimals` places, no trailing zeros.
std::string text_of(double v, int decimals) {
    // For example, text_of(25.5, 6) gives "25.500000", which trims to "25.5", and 500 gives
    // "500.000000", which trims to "500".
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s = buf;
    // Without a decimal point (decimals 0) the digits are left alone, so "500" keeps its zeros.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

// ---------------------------------------------------------------- CSV reading

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    // Quotes may hold commas and newlines, a doubled quote inside quotes is one quote, and '\r'
    // outside quotes is dropped.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // "" inside a quoted field stands for one literal quote; any other quote closes
                // the field.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
            any = true;
        } else if (c == '\n') {
            row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            // A trailing newline therefore adds no empty last row. An empty line in the middle
            // still gives a row with one empty field.
            any = false;
        } else if (c != '\r') {
            field += c;
            any = true;
        }
    }
    // A last line that has content but no newline is still kept.
    if (any) {
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

// An empty cell means no value, and callers decide whether that is allowed.
std::optional<double> csv_number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The whole cell must parse. For example, "12abc" stops after "12" and throws instead of
    // giving 12.
    if (end != s.c_str() + s.size()) throw std::runtime_error("not a number in the CSV: '" + s + "'");
    return v;
}

// The rows of a downloaded CSV file by column name.
std::vector<std::map<std::string, std::string>> csv_records(const std::string& text) {
    // The first row is the header, and every later row becomes a map from column name to cell.
    auto rows = parse_csv(text);
    if (rows.empty()) throw std::runtime_error("empty CSV download");
    std::vector<std::map<std::string, std::string>> out;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        // A row of another width would mismatch the header names, so it throws rather than
        // guessing.
        if (rows[r].size() != rows[0].size()) throw std::runtime_error("CSV row of another width");
        std::map<std::string, std::string> rec;
        // If a header name repeats, the later column's value wins.
        for (std::size_t c = 0; c < rows[0].size(); ++c) rec[rows[0][c]] = rows[r][c];
        out.push_back(std::move(rec));
    }
    return out;
}

// Builds the upload file of the trades table, in the same decimal form that the forms use. A
// record with no rate leaves the fx cell blank.
std::string csv_trades(const std::vector<Trade>& trades) {
    std::string out = "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n";
    for (const auto& t : trades)
        out += t.date + "," + t.ticker + "," + t.exchange + "," + t.currency + "," + (t.fx ? text_of(*t.fx, 6) : "") +
               "," + t.type + "," + text_of(t.quantity, 6) + "," + text_of(t.price, 6) + "," + text_of(t.fees, 6) +
               "," + t.note + "\n";
    return out;
}

// The incomes upload file, built the same way as csv_trades with the income columns.
std::string csv_incomes(const std::vector<Income>& incomes) {
    std::string out = "date,ticker,exchange,currency,fx,amount,tax_credit,fees,note\n";
    for (const auto& i : incomes)
        out += i.date + "," + i.ticker + "," + i.exchange + "," + i.currency + "," + (i.fx ? text_of(*i.fx, 6) : "") +
               "," + text_of(i.amount, 6) + "," + text_of(i.tax_credit, 6) + "," + text_of(i.fees, 6) + "," + i.note +
               "\n";
    return out;
}

// ---------------------------------------------------------------- instruments and the fake market

struct Instrument {
    // Ticker, exchange suffix, trading currency and the time zone of its daily quotes.
    std::string ticker, exchange, currency, zone;
    std::string recorded;  // fixture file, or empty for a synthetic series
};

// Seven holdings. AAPL and 0P000071W8.TO are served from recorded fixture files; the other five
// are served from synthetic walks.
const std::vector<Instrument> INSTRUMENTS = {
    {"AAPL", "US", "USD", "America/New_York", "chart_AAPL_1d_2020_fullyear_div_split.wrapped.json"},
    {"0P000071W8", "TO", "CAD", "America/Toronto", "chart_0P000071W8.TO_1d_2020_fullyear_toronto.wrapped.json"},
    {"MSFT", "US", "USD", "America/New_York", ""},
    {"BHP", "AX", "AUD", "Australia/Sydney", ""},
    {"CBA", "AX", "AUD", "Australia/Sydney", ""},
    {"2330", "TW", "TWD", "Asia/Taipei", ""},
    {"6488", "TWO", "TWD", "Asia/Taipei", ""},
};
// Every ordered pair of these four gets a rate chart, which makes 12 charts.
const std::vector<std::string> CURRENCIES = {"AUD", "CAD", "TWD", "USD"};

// For example, BHP on AX becomes "BHP.AX", while AAPL on US stays "AAPL".
std::string market_symbol(const Instrument& i) { return i.exchange == "US" ? i.ticker : i.ticker + "." + i.exchange; }

// Builds a Day from calendar numbers, for example day_of(2020, 1, 6).
Day day_of(int y, unsigned m, unsigned d) {
    return Day{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

// For example, 2020-01-06. The month and day are zero-padded to two digits.
std::string iso(Day d) {
    const std::chrono::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// Weekday closes from the end of 2019 through tomorrow, a deterministic walk per seed.
std::vector<std::pair<Day, double>> walk(std::uint32_t seed, double start, double step) {
    // The same seed always gives the same closes. Each day multiplies the value by 1 + u × step,
    // where u runs from -1 to 1 in steps of 0.001.
    std::vector<std::pair<Day, double>> out;
    // Tomorrow's date from the system clock, so the series always covers today whatever the
    // server's time zone.
    const Day last = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days{1};
    double value = start;
    std::minstd_rand rng(seed);
    for (Day d = day_of(2019, 12, 2); d <= last; d += std::chrono::days{1}) {
        // c_encoding numbers Sunday as 0 and Saturday as 6, so weekends get no close.
        const unsigned wd = std::chrono::weekday{d}.c_encoding();
        if (wd == 0 || wd == 6) continue;
        // For example, rng() % 2001 = 1500 gives u = 0.5, and with step 0.02 the value grows by 1
        // %. With step 0 it never moves.
        value *= 1.0 + (static_cast<double>(rng() % 2001) / 1000.0 - 1.0) * step;
        // Only the stored close is rounded to four places; the running value keeps full precision
        // for the next day.
        out.emplace_back(d, std::round(value * 10000.0) / 10000.0);
    }
    return out;
}

// Registers with the fake market every instrument's daily chart and every currency pair's rate
// chart before the server starts.
void serve_market(FakeYahoo& market) {
    std::uint32_t seed = 7;
    for (const auto& i : INSTRUMENTS) {
        // The seed advances for recorded instruments too, so the synthetic ones get fixed seeds.
        // MSFT gets 10 and starts at 90; 6488 gets 14 and starts at 118.
        ++seed;
        if (!i.recorded.empty()) {
            market.chart(market_symbol(i), quillbrook::testing::recorded(i.recorded));
            continue;
        }
        std::vector<std::pair<Day, std::optional<double>>> days;
        for (const auto& [d, v] : walk(seed, 20.0 + seed * 7.0, 0.02)) days.emplace_back(d, v);
        market.chart(market_symbol(i), quillbrook::testing::daily_answer(market_symbol(i), i.zone, days));
    }
    // Rates: one walk of each currency's value in US dollars, every pair derived from them.
    std::map<std::string, std::vector<std::pair<Day, double>>> usd_value = {
        {"USD", walk(1, 1.0, 0.0)}, {"AUD", walk(2, 0.66, 0.004)}, {"CAD", walk(3, 0.74, 0.003)},
        {"TWD", walk(4, 0.032, 0.003)}};
    for (const auto& a : CURRENCIES)
        for (const auto& b : CURRENCIES) {
            if (a == b) continue;
            std::vector<std::pair<Day, std::optional<double>>> days;
            const auto& va = usd_value[a];
            const auto& vb = usd_value[b];
            // A rate is a's dollar value divided by b's. For example, AUDUSD = 0.66 / 1 and USDAUD
            // = 1 / 0.66 ≈ 1.515. Index k names the same day in all four walks because they cover
            // the same weekdays.
            for (std::size_t k = 0; k < va.size(); ++k) days.emplace_back(va[k].first, va[k].second / vb[k].second);
            market.chart(a + b + "=X", quillbrook::testing::daily_answer(a + b + "=X", "Europe/London", days, 4));
        }
}

// ---------------------------------------------------------------- the server process

class ServerProcess {
public:
    // Starts the binary with a test-only environment, sends its output to numbered log files, and
    // returns once the server prints the port it listens on.
    ServerProcess(const std::string& binary, const fs::path& data_dir, const std::string& market_url,
                  const fs::path& log_dir, int start_number) {
        // start_number keeps the first server's logs and the restarted server's logs apart:
        // server-1.* and server-2.*.
        stdout_path_ = log_dir / ("server-" + std::to_string(start_number) + ".out");
        stderr_path_ = log_dir / ("server-" + std::to_string(start_number) + ".err");
        std::vector<std::string> env;
        // Inherited QUILLBROOK_ settings and display variables are dropped, so the child sees only
        // the values pushed below.
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("QUILLBROOK_", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("QUILLBROOK_HEADLESS=1");
        env.push_back("QUILLBROOK_DATA_DIR=" + data_dir.string());
        env.push_back("QUILLBROOK_MARKET_URL=" + market_url);
        env.push_back("QUILLBROOK_SECRET_KEY=soak-signing-key");
        std::vector<char*> envp;
        // The pointers point into env's strings, which stay alive until posix_spawn has returned.
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // With stdin on /dev/null the server cannot wait on the terminal. Stdout and stderr are
        // truncated, so an older run's serving line cannot be matched.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string arg0 = binary;
        char* argv[] = {arg0.data(), nullptr};
        const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself instead of setting errno.
        if (rc != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
        // Published before the wait below, so the watchdog can also kill a server that hangs
        // during start-up.
        current_server = pid_;

        // Only the line's port is used; the digits in the first capture become port_.
        static const std::regex SERVING(R"(Quillbrook is serving at http://127\.0\.0\.1:(\d+)\n)");
        const auto deadline = Clock::now() + 60s;
        // Polls every 20 ms and rereads the whole stdout file each time, giving up on an early
        // exit or after 60 s.
        while (Clock::now() < deadline) {
            std::smatch m;
            const std::string out = read_file(stdout_path_);
            if (std::regex_search(out, m, SERVING)) {
                port_ = std::stoi(m[1]);
                return;
            }
            // The stderr tail is attached so the cause of the exit shows in the failure.
            if (exited()) throw std::runtime_error("quillbrook exited before serving:\n" + tail(stderr_path_));
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("quillbrook did not print its serving line within 60 s");
    }

    // A server still running when the object goes away is killed and reaped, so neither a process
    // nor a zombie is left behind.
    ~ServerProcess() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    // Checks without blocking. Once the child is reaped, waitpid is not called on that pid again.
    bool exited() {
        if (reaped_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // The status is kept, because a reaped child's status cannot be asked for a second
            // time.
            status_ = status;
            return true;
        }
        return false;
    }

    // SIGTERM, then the exit status (or -1 when it had to be killed after the time-out).
    int stop(std::chrono::seconds patience = 30s) {
        // A child that has already exited gets no signal, and its saved status is reported.
        if (!exited()) ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + patience;
        while (!exited()) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status_, 0);
                reaped_ = true;
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        // For example, an exit(0) gives 0, and a death by SIGTERM gives 128 + 15 = 143.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    // Resident memory in KiB from /proc, 0 when it cannot be read.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        return 0;
    }

    std::string log_tail() const { return tail(stderr_path_); }

    // A file that cannot be opened produces an empty string.
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The last n bytes (4000 by default), enough for the end of a log without flooding the report.
    static std::string tail(const fs::path& p, std::size_t n = 4000) {
        const std::string s = read_file(p);
        return s.size() > n ? s.substr(s.size() - n) : s;
    }

private:
    // Stays -1 until posix_spawn succeeds. The constructor throws rather than leaving a
    // half-started object.
    pid_t pid_ = -1;
    int port_ = 0;
    bool reaped_ = false;
    int status_ = 0;
    fs::path stdout_path_, stderr_path_;
};

// ---------------------------------------------------------------- HTTP with status checks

struct Answer {
    // False for a connection error and for a status outside the allowed set. Status and body are
    // still filled in when an answer came.
    bool ok = false;  // got an answer with an allowed status
    int status = 0;
    std::string body;
    std::string location;
};

class Session {
public:
    // Each session owns one keep-alive connection and is used by one thread at a time. The long
    // read timeout lets slow pages finish under load.
    explicit Session(int port) : port_(port), client_("127.0.0.1", port) {
        client_.set_keep_alive(true);
        client_.set_connection_timeout(10, 0);
        client_.set_read_timeout(120, 0);
        client_.set_write_timeout(30, 0);
    }

    Answer get(const std::string& kind, const std::string& path, std::set<int> allowed) {
        return finish(kind, "GET " + path, client_.Get(path), allowed);
    }
    Answer post_form(const std::string& kind, const std::string& path, const httplib::Params& form,
                     std::set<int> allowed) {
        // Every POST carries an Origin header equal to the server's own address.
        return finish(kind, "POST " + path, client_.Post(path, origin(), form), allowed);
    }
    Answer post_empty(const std::string& kind, const std::string& path, std::set<int> allowed) {
        return finish(kind, "POST " + path, client_.Post(path, origin(), "", "application/x-www-form-urlencoded"),
                      allowed);
    }
    Answer upload(const std::string& kind, const std::string& path, const std::string& filename,
                  const std::string& content, std::set<int> allowed) {
        // The CSV is sent as the multipart field "file" with the given file name.
        httplib::MultipartFormDataItems items = {{"file", content, filename, "text/csv"}};
        return finish(kind, "POST " + path, client_.Post(path, origin(), items), allowed);
    }

private:
    httplib::Headers origin() const { return {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}; }

    // Turns a client result into an Answer and records it in the tally. The caller's allowed set
    // decides what counts as a failed check.
    Answer finish(const std::string& kind, const std::string& what, const httplib::Result& r,
                  const std::set<int>& allowed) {
        Answer a;
        // No answer at all: status stays 0 and ok stays false.
        if (!r) {
            tally.connection_error(kind, what + ": " + httplib::to_string(r.error()));
            return a;
        }
        a.status = r->status;
        a.body = r->body;
        a.location = r->get_header_value("Location");
        tally.request(kind, a.status);
        // A disallowed status fails the check but still returns the filled answer, so callers may
        // look at its status.
        if (!allowed.count(a.status)) {
            tally.fail(what + " answered " + std::to_string(a.status) + ": " + a.body.substr(0, 300));
            return a;
        }
        a.ok = true;
        return a;
    }

    int port_;
    httplib::Client client_;
};

// ---------------------------------------------------------------- the ledger as the server has it

struct Ledger {
    // Both lists are sorted keys, so two ledgers compare as multisets.
    std::vector<std::string> trades;   // keys, sorted
    std::vector<std::string> incomes;  // keys, sorted
};

// A missing column throws, while an empty cell gives no value. Callers dereference the result for
// the columns every record must have.
std::optional<double> field_number(const std::map<std::string, std::string>& r, const std::string& name) {
    auto it = r.find(name);
    if (it == r.end()) throw std::runtime_error("the download lacks the column " + name);
    return csv_number(it->second);
}

// Reads the ledger through the server's own downloads. Each one answers JSON whose "content" field
// is the CSV text.
std::optional<Ledger> server_ledger(Session& s) {
    auto t = s.get("download_trades", "/downloadtrades?format=data", {200});
    auto i = s.get("download_incomes", "/downloadincomes?format=data", {200});
    // A download refused or not answered has already been tallied, so only nothing is returned
    // here.
    if (!t.ok || !i.ok) return std::nullopt;
    Ledger out;
    // JSON or CSV errors throw out of here and are reported by check_ledger.
    for (const auto& r : csv_records(nlohmann::json::parse(t.body).at("content").get<std::string>())) {
        Trade x{r.at("date"), r.at("ticker"), r.at("exchange"), r.at("currency"), field_number(r, "fx"),
                r.at("type"), *field_number(r, "quantity"), *field_number(r, "price"), *field_number(r, "fees"),
                r.at("note")};
        out.trades.push_back(key(x));
    }
    for (const auto& r : csv_records(nlohmann::json::parse(i.body).at("content").get<std::string>())) {
        Income x{r.at("date"),  r.at("ticker"), r.at("exchange"), r.at("currency"), field_number(r, "fx"),
                 *field_number(r, "amount"), *field_number(r, "tax_credit"), *field_number(r, "fees"), r.at("note")};
        out.incomes.push_back(key(x));
    }
    std::sort(out.trades.begin(), out.trades.end());
    std::sort(out.incomes.begin(), out.incomes.end());
    return out;
}

// NULL becomes an absent value, so it keys as "-" just like a blank fx cell in the download.
std::optional<double> column_number(const SQLite::Column& c) {
    if (c.isNull()) return std::nullopt;
    return c.getDouble();
}

Ledger database_ledger(const fs::path& db_file) {
    // Opened read-only with a 5000 ms busy timeout, so the read waits while the server holds a
    // write lock instead of failing at once.
    SQLite::Database db(db_file.string(), SQLite::OPEN_READONLY, 5000);
    Ledger out;
    SQLite::Statement t(db, "SELECT date, ticker, exchange, currency, fx, type, quantity, price, fees, note FROM trades");
    while (t.executeStep()) {
        Trade x{t.getColumn(0).getString(), t.getColumn(1).getString(), t.getColumn(2).getString(),
                t.getColumn(3).getString(), column_number(t.getColumn(4)), t.getColumn(5).getString(),
                t.getColumn(6).getDouble(), t.getColumn(7).getDouble(), t.getColumn(8).getDouble(),
                t.getColumn(9).getString()};
        out.trades.push_back(key(x));
    }
    SQLite::Statement i(db, "SELECT date, ticker, exchange, currency, fx, amount, tax_credit, fees, note FROM incomes");
    while (i.executeStep()) {
        Income x{i.getColumn(0).getString(), i.getColumn(1).getString(), i.getColumn(2).getString(),
                 i.getColumn(3).getString(), column_number(i.getColumn(4)), i.getColumn(5).getDouble(),
                 i.getColumn(6).getDouble(), i.getColumn(7).getDouble(), i.getColumn(8).getString()};
        out.incomes.push_back(key(x));
    }
    std::sort(out.trades.begin(), out.trades.end());
    std::sort(out.incomes.begin(), out.incomes.end());
    return out;
}

// Reports what one multiset has that the other lacks; true when equal.
bool same_records(const std::string& what, const std::vector<std::string>& expected,
                  const std::vector<std::string>& actual) {
    if (expected == actual) return true;
    std::vector<std::string> missing, unexpected;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(unexpected));
    std::string msg = what + ": expected " + std::to_string(expected.size()) + " records, found " +
                      std::to_string(actual.size());
    // At most five of each kind are listed, which keeps one message readable.
    for (std::size_t k = 0; k < std::min<std::size_t>(missing.size(), 5); ++k) msg += "\n    missing    " + missing[k];
    for (std::size_t k = 0; k < std::min<std::size_t>(unexpected.size(), 5); ++k)
        msg += "\n    unexpected " + unexpected[k];
    tally.fail(msg);
    return false;
}

// ---------------------------------------------------------------- one client

constexpr std::size_t MAX_OWN_TRADES = 12;
// Above this many own incomes, an add turns into a delete; trades use MAX_OWN_TRADES the same way.
constexpr std::size_t MAX_OWN_INCOMES = 8;
// How many times a change is retried when the id it used has gone stale.
constexpr int CHANGE_ATTEMPTS = 30;

// Every trade of the base set is a large purchase early in 2020, so that the clients' later
// sales and negative adjustments never close or overdraw a holding.
std::vector<Trade> base_trades() {
    // One purchase of 500 units per instrument, on consecutive days from 2020-01-06 (AAPL) to
    // 2020-01-12 (6488).
    std::vector<Trade> out;
    unsigned day = 6;
    for (const auto& i : INSTRUMENTS) {
        out.push_back({iso(day_of(2020, 1, day)), i.ticker, i.exchange, i.currency, std::nullopt, "BUY", 500, 25.5,
                       9.95, "base holding"});
        ++day;
    }
    return out;
}

// Two incomes that every round's upload carries, one with a given rate of 0.72 and one without.
std::vector<Income> base_incomes() {
    return {{"2020-06-15", "BHP", "AX", "AUD", std::nullopt, 120.5, 51.64, 0, "base income"},
            {"2020-09-01", "AAPL", "US", "USD", 0.72, 41, 0, 1.5, "base income"}};
}

class Client {
public:
    // Each client has its own connection and its own seeded generator.
    Client(int number, int port, std::uint32_t seed) : number_(number), session_(port), rng_(seed) {}

    int number() const { return number_; }
    Session& session() { return session_; }
    const std::vector<Trade>& trades() const { return trades_; }
    const std::vector<Income>& incomes() const { return incomes_; }
    const std::vector<Trade>& purchases() const { return purchases_; }

    // The round's starting records: uploaded by the round's leader, then this client's own.
    void start_round(int round, const std::vector<Trade>& trades, const std::vector<Income>& incomes) {
        round_ = round;
        trades_ = trades;
        incomes_ = incomes;
        purchases_.clear();
    }

    // Records this client starts a round with, tagged with a fresh note each.
    std::pair<std::vector<Trade>, std::vector<Income>> seed_records(int round) {
        round_ = round;
        std::vector<Trade> t;
        std::vector<Income> i;
        for (int k = 0; k < 3; ++k) t.push_back(random_trade(new_tag()));
        for (int k = 0; k < 2; ++k) i.push_back(random_income(new_tag()));
        return {t, i};
    }

    // Picks one action from a number out of 100. For example, 0–12 adds a trade (13 %), 13–21
    // edits one (9 %), and 96–99 reads /info (4 %).
    void act() {
        const int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
        if (pick < 13) return add_trade();
        if (pick < 22) return edit_trade();
        if (pick < 28) return delete_trade();
        if (pick < 35) return add_income();
        if (pick < 41) return edit_income();
        if (pick < 45) return delete_income();
        if (pick < 47) return mistaken_form();
        if (pick < 48) return refused_upload();
        if (pick < 53) return page("portfolio", "/portfolio", {200});
        if (pick < 58) return page("holdings", "/holdings", {200});
        if (pick < 63) return holding_page();
        if (pick < 68) return api("api_portfolio", "/api/portfolio", {200});
        if (pick < 72) return api("api_holdings", "/api/holdings", {200});
        if (pick < 76) return api_holding();
        if (pick < 79) return page("list_trades", "/trades", {200});
        if (pick < 82) return page("list_incomes", "/incomes", {200});
        if (pick < 84) return downloads();
        if (pick < 85) return page("settings", "/settings", {200});
        if (pick < 88) return change_currency();
        if (pick < 92) return cache_status();
        if (pick < 95) return trigger_fetch();
        if (pick < 96) return unknown_holding();
        return page("info", "/info", {200});
    }

private:
    // For example, client 3 in round 2 with serial 17 gives "s03r002n00017x". The serial never
    // resets, so no tag repeats in any client or round. The tag holds only letters and digits, so
    // it goes into a URL unescaped.
    std::string new_tag() {
        char buf[48];
        std::snprintf(buf, sizeof buf, "s%02dr%03dn%05dx", number_, round_, ++serial_);
        return buf;
    }
    // A note is either the bare tag or the tag followed by a space and more text. For example,
    // "s01r000n00004x lot 7" gives "s01r000n00004x".
    static std::string tag_of(const std::string& note) { return note.substr(0, note.find(' ')); }

    // Rounds to cents, so the form's six places show the value exactly.
    double money(double lo, double hi) {
        return std::round(std::uniform_real_distribution<double>(lo, hi)(rng_) * 100.0) / 100.0;
    }
    int whole(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    // For example, chance(30) is true for draws 0 to 29 out of 0 to 99.
    bool chance(int percent) { return whole(0, 99) < percent; }
    const Instrument& instrument() { return INSTRUMENTS[whole(0, static_cast<int>(INSTRUMENTS.size()) - 1)]; }
    // From 2020-02-03 up to 2024-09-29, always after the base purchases of January 2020.
    std::string later_day() { return iso(day_of(2020, 2, 3) + std::chrono::days{whole(0, 1700)}); }

    Trade random_trade(const std::string& tag) {
        const Instrument& i = instrument();
        Trade t;
        t.date = later_day();
        t.ticker = i.ticker;
        t.exchange = i.exchange;
        t.currency = i.currency;
        // Rounded to four places, so text_of(fx, 6) in forms and files is exact.
        if (chance(30)) t.fx = std::round(std::uniform_real_distribution<double>(0.5, 40.0)(rng_) * 10000.0) / 10000.0;
        const int kind = whole(0, 9);
        // Draws 0–6 give BUY (70 %), 7–8 give SELL (20 %), and 9 gives ADJUSTMENT (10 %).
        t.type = kind < 7 ? "BUY" : kind < 9 ? "SELL" : "ADJUSTMENT";
        t.quantity = t.type == "BUY" ? whole(1, 60) : t.type == "SELL" ? whole(1, 5) : whole(-3, 3);
        // An adjustment of zero would change nothing, so zero becomes 2, and adjustments range
        // over -3 to 3 without 0.
        if (t.type == "ADJUSTMENT" && t.quantity == 0) t.quantity = 2;
        t.price = t.type == "ADJUSTMENT" ? 0 : money(1, 900);
        t.fees = chance(25) ? 0 : money(0, 30);
        // Both note forms begin with the tag, so tag_of finds the tag either way.
        t.note = chance(50) ? tag : tag + " lot " + std::to_string(whole(1, 99));
        return t;
    }

    Income random_income(const std::string& tag) {
        const Instrument& i = instrument();
        Income r;
        r.date = later_day();
        r.ticker = i.ticker;
        r.exchange = i.exchange;
        r.currency = i.currency;
        if (chance(25)) r.fx = std::round(std::uniform_real_distribution<double>(0.5, 40.0)(rng_) * 10000.0) / 10000.0;
        r.amount = money(1, 800);
        r.tax_credit = chance(50) ? 0 : money(0, 100);
        r.fees = chance(60) ? 0 : money(0, 10);
        r.note = chance(50) ? tag : tag + " paid " + std::to_string(whole(1, 12));
        return r;
    }

    // The trade form's fields for a record, in the forms people type: tickers in any case,
    // blanks around numbers and days.
    httplib::Params trade_form(const Trade& t) {
        std::string ticker = t.ticker;
        if (chance(30))
            for (char& c : ticker) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string pad = chance(20) ? " " : "";
        return {{"date", pad + t.date + pad},
                {"type", t.type},
                {"ticker", ticker},
                {"exchange", t.exchange},
                {"currency", t.currency},
                {"fx", t.fx ? text_of(*t.fx, 6) : ""},
                {"quantity", pad + text_of(t.quantity, 6)},
                {"price", text_of(t.price, 6) + pad},
                {"fees", text_of(t.fees, 6)},
                {"note", pad + t.note}};
    }

    // The holding is chosen as one field that joins ticker, exchange and currency with '|'. The
    // tax credit goes under the name "imputation".
    httplib::Params income_form(const Income& r) {
        return {{"holding", r.ticker + "|" + r.exchange + "|" + r.currency},
                {"date", r.date},
                {"fx", r.fx ? text_of(*r.fx, 6) : ""},
                {"amount", text_of(r.amount, 6)},
                {"imputation", text_of(r.tax_credit, 6)},
                {"fees", text_of(r.fees, 6)},
                {"note", r.note}};
    }

    // The ids the listing links for a tag (none, one, or more: more is a duplicated record).
    std::vector<std::int64_t> ids_of(const std::string& table, const std::string& tag) {
        auto a = session_.get("find_" + table, "/" + table + "?keyword=" + tag, {200});
        std::vector<std::int64_t> ids;
        if (!a.ok) return ids;
        const std::regex link("/" + table + R"(/edit/(\d+))");
        for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), link); it != std::sregex_iterator(); ++it)
            ids.push_back(std::stoll((*it)[1]));
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // Each tag belongs to one record, so two distinct ids mean the record has been stored
        // twice.
        if (ids.size() > 1) tally.fail(table + " listing shows " + std::to_string(ids.size()) + " records tagged " + tag);
        return ids;
    }

    // The current id of an owned record; a record the listing lacks is a lost record.
    std::optional<std::int64_t> current_id(const std::string& table, const std::string& tag) {
        auto ids = ids_of(table, tag);
        if (ids.empty()) {
            tally.fail(table + " record tagged " + tag + " (added or uploaded, never deleted) is not listed");
            return std::nullopt;
        }
        return ids.front();
    }

    // At the cap a delete happens instead, which keeps each client's share of the ledger bounded.
    void add_trade() {
        if (trades_.size() >= MAX_OWN_TRADES) return delete_trade();
        Trade t = random_trade(new_tag());
        auto a = session_.post_form("add_trade", "/addtrade", trade_form(t), {302});
        // The model changes only when the server accepted the form with its redirect.
        if (a.ok) trades_.push_back(t);
    }

    // Rewrites one owned record in place under the same tag. In 40 % of cases it keeps the
    // record's holding, and otherwise it may move the record to another.
    void edit_trade() {
        if (trades_.empty()) return add_trade();
        const std::size_t k = static_cast<std::size_t>(whole(0, static_cast<int>(trades_.size()) - 1));
        const std::string tag = tag_of(trades_[k].note);
        Trade changed = random_trade(tag);
        if (chance(40)) changed.ticker = trades_[k].ticker, changed.exchange = trades_[k].exchange,
                        changed.currency = trades_[k].currency;
        // The id is looked up afresh on every attempt, because any client's write to the table
        // renumbers it. A 404 means the id went stale in between.
        for (int attempt = 0; attempt < CHANGE_ATTEMPTS; ++attempt) {
            auto id = current_id("trades", tag);
            if (!id) return;
            const std::string sid = std::to_string(*id);
            // The edit page may answer 404 too, since the id can go stale before the page is
            // fetched.
            if (chance(20)) session_.get("edit_trade_page", "/trades/edit/" + sid, {200, 404});
            // Both the update path and the edit path take the same form.
            const std::string path = chance(50) ? "/trades/update/" + sid : "/trades/edit/" + sid;
            auto a = session_.post_form("edit_trade", path, trade_form(changed), {302, 404});
            if (!a.ok) return;
            if (a.status == 302) {
                trades_[k] = changed;
                return;
            }
            tally.count("edit_trade_stale_id");
        }
        // After all attempts the model keeps the old record, which is consistent, because no edit
        // was accepted.
        tally.count("edit_trade_gave_up");
    }

    // A 302 alone does not show the row is gone. The tag is searched again, and while it is still
    // listed the delete repeats with the id now shown.
    void delete_trade() {
        if (trades_.empty()) return add_trade();
        const std::size_t k = static_cast<std::size_t>(whole(0, static_cast<int>(trades_.size()) - 1));
        const std::string tag = tag_of(trades_[k].note);
        auto id = current_id("trades", tag);
        for (int attempt = 0; id && attempt < CHANGE_ATTEMPTS; ++attempt) {
            auto a = session_.post_empty("delete_trade", "/trades/delete/" + std::to_string(*id), {302});
            if (!a.ok) return;
            auto left = ids_of("trades", tag);
            if (left.empty()) {
                trades_.erase(trades_.begin() + static_cast<std::ptrdiff_t>(k));
                return;
            }
            tally.count("delete_trade_stale_id");
            id = left.front();
        }
        // Counted only when the record is still listed after the last attempt. A lost record was
        // already tallied by current_id.
        if (id) tally.count("delete_trade_gave_up");
    }

    void add_income() {
        if (incomes_.size() >= MAX_OWN_INCOMES) return delete_income();
        Income r = random_income(new_tag());
        httplib::Params form = income_form(r);
        std::optional<Trade> purchase;
        // In a quarter of cases a reinvestment purchase rides along. It is expected in the trades
        // table with the note "DRP".
        if (chance(25)) {
            Trade p{r.date, r.ticker, r.exchange, r.currency, std::nullopt, "BUY", static_cast<double>(whole(1, 9)),
                    money(1, 300), 0, "DRP"};
            form.emplace("add_drp", "on");
            // With drp_date and drp_fees left blank, the model expects the purchase on the
            // income's date, with no rate and no fees.
            form.emplace("drp_date", "");
            form.emplace("drp_quantity", text_of(p.quantity, 6));
            form.emplace("drp_price", text_of(p.price, 6));
            if (chance(50)) {
                p.date = later_day();
                p.fx = 1.25;
                p.fees = money(0, 5);
                // Params is a multimap, so emplace alone would add a second drp_date instead of
                // replacing the blank one.
                form.erase("drp_date");
                form.emplace("drp_date", p.date);
                form.emplace("drp_fx", "1.25");
                form.emplace("drp_fees", text_of(p.fees, 6));
            } else {
                form.emplace("drp_fees", "");
            }
            purchase = p;
        }
        auto a = session_.post_form(purchase ? "add_income_drp" : "add_income", "/addincome", form, {302});
        if (!a.ok) return;
        incomes_.push_back(r);
        // Purchases carry no tag and are never edited or deleted, so they are kept apart from
        // trades_.
        if (purchase) purchases_.push_back(*purchase);
    }

    // Works like edit_trade on the incomes table, with the same stale-id retries.
    void edit_income() {
        if (incomes_.empty()) return add_income();
        const std::size_t k = static_cast<std::size_t>(whole(0, static_cast<int>(incomes_.size()) - 1));
        const std::string tag = tag_of(incomes_[k].note);
        Income changed = random_income(tag);
        for (int attempt = 0; attempt < CHANGE_ATTEMPTS; ++attempt) {
            auto id = current_id("incomes", tag);
            if (!id) return;
            const std::string sid = std::to_string(*id);
            if (chance(20)) session_.get("edit_income_page", "/incomes/edit/" + sid, {200, 404});
            const std::string path = chance(50) ? "/incomes/update/" + sid : "/incomes/edit/" + sid;
            auto a = session_.post_form("edit_income", path, income_form(changed), {302, 404});
            if (!a.ok) return;
            if (a.status == 302) {
                incomes_[k] = changed;
                return;
            }
            tally.count("edit_income_stale_id");
        }
        tally.count("edit_income_gave_up");
    }

    // Works like delete_trade on the incomes table: the tag is searched again after every accepted
    // delete.
    void delete_income() {
        if (incomes_.empty()) return add_income();
        const std::size_t k = static_cast<std::size_t>(whole(0, static_cast<int>(incomes_.size()) - 1));
        const std::string tag = tag_of(incomes_[k].note);
        auto id = current_id("incomes", tag);
        for (int attempt = 0; id && attempt < CHANGE_ATTEMPTS; ++attempt) {
            auto a = session_.post_empty("delete_income", "/incomes/delete/" + std::to_string(*id), {302});
            if (!a.ok) return;
            auto left = ids_of("incomes", tag);
            if (left.empty()) {
                incomes_.erase(incomes_.begin() + static_cast<std::ptrdiff_t>(k));
                return;
            }
            tally.count("delete_income_stale_id");
            id = left.front();
        }
        if (id) tally.count("delete_income_gave_up");
    }

    // A form with a typing mistake is shown again (400) and stores nothing.
    void mistaken_form() {
        if (chance(50)) {
            httplib::Params form = trade_form(random_trade(new_tag()));
            // The erase is needed because Params is a multimap, which leaves exactly one bad value
            // in the form.
            form.erase("price");
            form.emplace("price", "12,50 $");
            session_.post_form("add_trade_mistake", "/addtrade", form, {400});
        } else {
            httplib::Params form = income_form(random_income(new_tag()));
            form.erase("date");
            form.emplace("date", "someday");
            session_.post_form("add_income_mistake", "/addincome", form, {400});
        }
    }

    // Files the upload refuses: the ledger stays as it is.
    void refused_upload() {
        const bool trades = chance(50);
        const std::string path = trades ? "/uploadtrades" : "/uploadincomes";
        switch (whole(0, 2)) {
            case 0:  // not a CSV file name: flash and back to the list
                session_.upload("upload_refused", path, "ledger.txt", "date\n", {302});
                break;
            case 1:  // a required column missing: the upload-error page
                session_.upload("upload_refused", path, "bad.csv", "date,ticker\n2024-01-02,AAPL\n", {200});
                break;
            default:  // a row with a bad number
                session_.upload("upload_refused", path, "bad.csv",
                                trades ? "date,ticker,exchange,currency,type,quantity,price,fees\n"
                                         "2024-01-02,AAPL,US,USD,BUY,ten,1,0\n"
                                       : "date,ticker,exchange,currency,amount,tax_credit,fees\n"
                                         "2024-01-02,AAPL,US,USD,x,0,0\n",
                                {200});
        }
    }

    void page(const std::string& kind, const std::string& path, std::set<int> allowed) {
        session_.get(kind, path, allowed);
    }

    void holding_page() { page("holding_page", "/holdings/" + instrument().ticker, {200}); }

    // The body must be JSON whose "state" is one of three values. A 404 is accepted only together
    // with the state "ready".
    void api(const std::string& kind, const std::string& path, std::set<int> allowed) {
        auto a = session_.get(kind, path, allowed);
        if (!a.ok) return;
        try {
            const auto j = nlohmann::json::parse(a.body);
            const std::string state = j.at("state").get<std::string>();
            if (state != "ready" && state != "fetching" && state != "no_data")
                tally.fail(path + " answered the state " + state);
            if (a.status == 404 && state != "ready") tally.fail(path + " answered 404 in the state " + state);
        } catch (const std::exception& e) {
            tally.fail(path + " answered unreadable JSON: " + e.what());
        }
    }

    void api_holding() { api("api_holding", "/api/holdings/" + instrument().ticker, {200}); }

    // An unknown ticker may answer 200 or 404, and it must never answer 5xx.
    void unknown_holding() {
        page("holding_page_unknown", "/holdings/NOSUCH", {200, 404});
        api("api_holding_unknown", "/api/holdings/NOSUCH", {200, 404});
    }

    // Each download is fetched in a random one of its two forms; the bodies are not checked here.
    void downloads() {
        session_.get("download_trades", chance(50) ? "/downloadtrades" : "/downloadtrades?format=data", {200});
        session_.get("download_incomes", chance(50) ? "/downloadincomes" : "/downloadincomes?format=data", {200});
    }

    void change_currency() {
        // About 5 % of the time the code is not a currency, and that too must answer with a
        // redirect. Base currency changes affect the figures but not the ledger.
        const std::string code = chance(5) ? "XYZ" : CURRENCIES[static_cast<std::size_t>(whole(0, 3))];
        session_.post_form("change_currency", "/settings", {{"base_currency", code}}, {302});
    }

    void cache_status() {
        auto a = session_.get("cache_status", "/api/cache-status", {200});
        if (!a.ok) return;
        try {
            const auto j = nlohmann::json::parse(a.body);
            // get<> throws when a field has the wrong type, so a missing or mistyped field fails
            // the check.
            j.at("ready").get<bool>();
            j.at("fetching").get<bool>();
            j.at("last_updated").get<double>();
        } catch (const std::exception& e) {
            tally.fail("/api/cache-status answered " + a.body.substr(0, 200) + ": " + e.what());
        }
    }

    void trigger_fetch() {
        auto a = session_.post_empty("trigger_fetch", "/api/trigger-fetch", {200});
        if (!a.ok) return;
        try {
            nlohmann::json::parse(a.body).at("started").get<bool>();
        } catch (const std::exception& e) {
            tally.fail("/api/trigger-fetch answered " + a.body.substr(0, 200) + ": " + e.what());
        }
    }

    int number_;
    Session session_;
    // The generator is seeded per client, so each client's sequence of choices repeats, though the
    // interleaving of threads does not.
    std::mt19937 rng_;
    int round_ = 0;
    int serial_ = 0;
    std::vector<Trade> trades_;
    std::vector<Income> incomes_;
    std::vector<Trade> purchases_;  // reinvestment purchases (note "DRP"), added and never changed
};

// The union of every client's model and the round's base records.
Ledger expected_ledger(const std::vector<std::unique_ptr<Client>>& clients) {
    Ledger out;
    for (const auto& t : base_trades()) out.trades.push_back(key(t));
    for (const auto& i : base_incomes()) out.incomes.push_back(key(i));
    for (const auto& c : clients) {
        for (const auto& t : c->trades()) out.trades.push_back(key(t));
        for (const auto& t : c->purchases()) out.trades.push_back(key(t));
        for (const auto& i : c->incomes()) out.incomes.push_back(key(i));
    }
    std::sort(out.trades.begin(), out.trades.end());
    std::sort(out.incomes.begin(), out.incomes.end());
    return out;
}

// Compares the expected ledger with both the download and the database file. All four comparisons
// run, so every table that disagrees gets reported.
bool check_ledger(const std::string& when, Session& s, const fs::path& db_file,
                  const std::vector<std::unique_ptr<Client>>& clients, std::size_t* records = nullptr) {
    const Ledger expected = expected_ledger(clients);
    bool ok = true;
    try {
        if (auto served = server_ledger(s)) {
            ok &= same_records(when + ", trades downloaded", expected.trades, served->trades);
            ok &= same_records(when + ", incomes downloaded", expected.incomes, served->incomes);
        } else {
            ok = false;
        }
        const Ledger stored = database_ledger(db_file);
        ok &= same_records(when + ", trades in the database", expected.trades, stored.trades);
        ok &= same_records(when + ", incomes in the database", expected.incomes, stored.incomes);
    } catch (const std::exception& e) {
        tally.fail(when + ": reading the ledger failed: " + e.what());
        ok = false;
    }
    // Set even when a check fails, so the end-of-run record count is always reported.
    if (records) *records = expected.trades.size() + expected.incomes.size();
    return ok;
}

// ---------------------------------------------------------------- figures after the run

nlohmann::json get_json(Session& s, const std::string& kind, const std::string& path) {
    auto a = s.get(kind, path, {200});
    if (!a.ok) return nullptr;
    try {
        return nlohmann::json::parse(a.body);
    } catch (const std::exception& e) {
        tally.fail(path + " answered unreadable JSON: " + e.what());
        return nullptr;
    }
}

// Waits (bounded) until a refresh newer than `after` has finished; returns its stamp.
std::optional<double> wait_for_refresh(Session& s, double after, std::chrono::seconds patience) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        auto j = get_json(s, "settle_cache_status", "/api/cache-status");
        // A missing "fetching" field counts as still fetching, and the stamp must be strictly
        // newer than after.
        if (j.is_object() && !j.value("fetching", true) && j.value("last_updated", 0.0) > after)
            return j.value("last_updated", 0.0);
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// The overview, the holdings list and every holding, in one base currency.
nlohmann::json figures(Session& s) {
    nlohmann::json out;
    out["/api/portfolio"] = get_json(s, "settle_api", "/api/portfolio");
    out["/api/holdings"] = get_json(s, "settle_api", "/api/holdings");
    for (const auto& i : INSTRUMENTS)
        out["/api/holdings/" + i.ticker] = get_json(s, "settle_api", "/api/holdings/" + i.ticker);
    return out;
}

// After the clients stop: one base currency, one refresh that starts after the last change,
// and figures that no longer move.
std::optional<nlohmann::json> settled_figures(Session& s, double& refreshed_at) {
    // One fixed base currency makes the figures from before and after the restart comparable,
    // whatever the clients last chose.
    s.post_form("settle_currency", "/settings", {{"base_currency", "AUD"}}, {302});
    double before = 0;
    const auto deadline = Clock::now() + 120s;
    for (;;) {
        auto status = get_json(s, "settle_cache_status", "/api/cache-status");
        // The stamp is taken just before triggering, so the wait below needs a refresh that
        // finished after this point.
        before = status.is_object() ? status.value("last_updated", 0.0) : 0.0;
        auto started = s.post_empty("settle_trigger", "/api/trigger-fetch", {200});
        // A trigger answering started=false is retried every 200 ms for up to 120 s.
        if (started.ok && nlohmann::json::parse(started.body).value("started", false)) break;
        if (Clock::now() > deadline) {
            tally.fail("no refresh could be started after the run");
            return std::nullopt;
        }
        std::this_thread::sleep_for(200ms);
    }
    const auto refreshed = wait_for_refresh(s, before, 120s);
    if (!refreshed) {
        tally.fail("the refresh started after the run did not finish within 120 s");
        return std::nullopt;
    }
    refreshed_at = *refreshed;
    nlohmann::json last = figures(s);
    // Settled means two snapshots a second apart are equal and the overview's state is ready,
    // tried up to 60 times.
    for (int k = 0; k < 60; ++k) {
        std::this_thread::sleep_for(1s);
        nlohmann::json now = figures(s);
        if (now == last && now["/api/portfolio"].value("state", "") == "ready") return now;
        last = std::move(now);
    }
    tally.fail("the figures did not settle within 60 s of the last refresh");
    return std::nullopt;
}

// ---------------------------------------------------------------- memory

struct RssSample {
    // Seconds since the load began; judge_memory drops samples before its warm-up time.
    double t;  // seconds since the start of the run
    long kib;
};

struct MemoryVerdict {
    // Peaks in KiB: over all samples, over the first and last thirds after the warm-up, and the
    // bound the last third must stay under.
    long peak = 0, first_peak = 0, last_peak = 0, allowed = 0;
    bool ok = true;
};

// After the warm-up, the peak of the last third may exceed the peak of the first third by at
// most 30 % plus 20 MiB: a steady leak of a few hundred KiB per second breaks it within minutes.
MemoryVerdict judge_memory(const std::vector<RssSample>& samples, double warmup) {
    MemoryVerdict v;
    std::vector<RssSample> kept;
    for (const auto& s : samples) {
        v.peak = std::max(v.peak, s.kib);
        if (s.t >= warmup) kept.push_back(s);
    }
    // Fewer than six kept samples would leave the thirds too small to compare.
    if (kept.size() < 6) {
        tally.fail("too few memory samples after the warm-up (" + std::to_string(kept.size()) + ")");
        v.ok = false;
        return v;
    }
    // For example, 75 kept samples give thirds of 25 each. The middle samples and any remainder
    // are not used.
    const std::size_t third = kept.size() / 3;
    for (std::size_t k = 0; k < third; ++k) v.first_peak = std::max(v.first_peak, kept[k].kib);
    for (std::size_t k = kept.size() - third; k < kept.size(); ++k) v.last_peak = std::max(v.last_peak, kept[k].kib);
    // For example, a first-third peak of 100 MiB (102400 KiB) allows 133120 + 20480 = 153600 KiB,
    // which is 150 MiB.
    v.allowed = static_cast<long>(1.3 * static_cast<double>(v.first_peak)) + 20 * 1024;
    if (v.last_peak > v.allowed) {
        tally.fail("memory grew: peak of the last third " + std::to_string(v.last_peak / 1024) +
                   " MiB > allowed " + std::to_string(v.allowed / 1024) + " MiB (1.3 x first third's " +
                   std::to_string(v.first_peak / 1024) + " MiB + 20 MiB)");
        v.ok = false;
    }
    return v;
}

// ---------------------------------------------------------------- the run

int run(const Options& opt) {
    const auto started = Clock::now();
    // The whole run is bounded: load, settling and the restart get a generous margin, then
    // the server is killed and the soak fails.
    std::thread([limit = std::chrono::seconds(opt.seconds + 600)] {
        std::this_thread::sleep_for(limit);
        std::cerr << "soak: FAILED: still running " << limit.count() << " s after the start; giving up" << std::endl;
        if (const pid_t pid = current_server.load(); pid > 0) ::kill(pid, SIGKILL);
        std::_Exit(1);
    }).detach();
    // mkdtemp replaces the XXXXXX in place, so pattern then names the new folder.
    char pattern[] = "/tmp/qb-soak-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    const fs::path work = pattern;
    const fs::path data_dir = work / "data";
    fs::create_directories(data_dir);
    std::cout << "soak: " << opt.seconds << " s, " << opt.clients << " clients, rounds of " << opt.round_seconds
              << " s; work folder " << work << std::endl;

    // The fake market lives until run returns, so the restarted server gets the same data.
    FakeYahoo market;
    serve_market(market);

    auto server = std::make_unique<ServerProcess>(opt.binary, data_dir, market.base_url(), work, 1);
    const int port = server->port();
    std::cout << "soak: quillbrook (pid " << server->pid() << ") serving on port " << port << std::endl;
    // The database path inside the data folder; check_ledger reads it directly with read-only
    // access.
    const fs::path db_file = data_dir / "quillbrook.db";

    std::vector<std::unique_ptr<Client>> clients;
    // Seeds of 1000 + 7919 × c give every client its own sequence.
    for (int c = 0; c < opt.clients; ++c)
        clients.push_back(std::make_unique<Client>(c, port, 1000u + static_cast<std::uint32_t>(c) * 7919u));

    // Memory, once a second, and whether the server is still alive.
    std::atomic<bool> sampling{true};
    std::atomic<bool> server_died{false};
    std::vector<RssSample> rss;
    const auto run_start = Clock::now();
    // Only this thread writes rss. The main thread reads it only after joining this thread.
    std::thread sampler([&] {
        while (sampling) {
            if (server->exited()) {
                server_died = true;
                return;
            }
            const double t = std::chrono::duration<double>(Clock::now() - run_start).count();
            rss.push_back({t, server->rss_kib()});
            std::this_thread::sleep_for(1s);
        }
    });

    const auto run_end = run_start + std::chrono::seconds(opt.seconds);
    // The number of rounds is rounded up. For example, 90 s in rounds of 15 gives 6, and 100 s
    // gives 7, the last one cut short.
    const int rounds = std::max(1, (opt.seconds + opt.round_seconds - 1) / opt.round_seconds);
    std::atomic<int> round_checks_failed{0};
    // Every client thread meets at this barrier twice per round: once before the leader's work and
    // once after it.
    std::barrier sync(opt.clients);

    std::vector<std::thread> threads;
    for (int c = 0; c < opt.clients; ++c) {
        threads.emplace_back([&, c] {
            Client& me = *clients[static_cast<std::size_t>(c)];
            for (int round = 0; round < rounds; ++round) {
                // Past this point no client has a request in flight, so only client 0 touches the
                // server and the other clients' models.
                sync.arrive_and_wait();
                if (c == 0) {
                    // Between rounds nothing is in flight: the ledger must be the union of the models.
                    if (round > 0 && !check_ledger("before round " + std::to_string(round), me.session(), db_file,
                                                   clients))
                        ++round_checks_failed;
                    std::vector<Trade> trades = base_trades();
                    std::vector<Income> incomes = base_incomes();
                    std::vector<std::pair<std::vector<Trade>, std::vector<Income>>> seeds;
                    for (auto& other : clients) {
                        // Called for every client from this thread while the others wait at the
                        // barrier, so no model is changed by two threads at once.
                        seeds.push_back(other->seed_records(round));
                        trades.insert(trades.end(), seeds.back().first.begin(), seeds.back().first.end());
                        incomes.insert(incomes.end(), seeds.back().second.begin(), seeds.back().second.end());
                    }
                    auto t = me.session().upload("upload_trades", "/uploadtrades", "trades.csv", csv_trades(trades),
                                                 {302});
                    auto i = me.session().upload("upload_incomes", "/uploadincomes", "incomes.csv",
                                                 csv_incomes(incomes), {302});
                    // The models are replaced only if both tables were replaced. Otherwise they
                    // keep the last round's records, and the check below reports the difference.
                    if (t.status == 302 && i.status == 302) {
                        for (std::size_t k = 0; k < clients.size(); ++k)
                            clients[k]->start_round(round, seeds[k].first, seeds[k].second);
                    }
                    if (!check_ledger("after the upload of round " + std::to_string(round), me.session(), db_file,
                                      clients))
                        ++round_checks_failed;
                }
                // Releases all clients into the round together, leader included.
                sync.arrive_and_wait();
                // A round ends at its own end or at the run's end, whichever comes first. With 100
                // s in rounds of 15, the seventh round stops at 100 s.
                const auto round_end = std::min(run_end, run_start + std::chrono::seconds(opt.round_seconds) * (round + 1));
                while (Clock::now() < round_end && !server_died) me.act();
            }
        });
    }
    for (auto& t : threads) t.join();
    sampling = false;
    sampler.join();
    const double run_seconds = std::chrono::duration<double>(Clock::now() - run_start).count();

    bool ok = true;
    if (server_died) {
        tally.fail("the server process ended during the run:\n" + server->log_tail());
        ok = false;
    }

    std::size_t records = 0;
    std::optional<nlohmann::json> before_restart;
    double settled_stamp = 0;
    Session checker(port);
    if (ok) {
        // The result is not needed here, because every mismatch is already in the tally.
        check_ledger("at the end", checker, db_file, clients, &records);
        before_restart = settled_figures(checker, settled_stamp);
    }
    // Runs even after a failure, so the server always gets a chance to shut down cleanly on
    // SIGTERM and answer 0.
    const int exit_status = server->stop();
    if (exit_status != 0) tally.fail("the server's exit status after SIGTERM was " + std::to_string(exit_status));
    // A second check from the database file alone, with no server process running.
    if (ok) {
        // Once more from the files alone, after the process is gone.
        try {
            const Ledger expected = expected_ledger(clients);
            const Ledger stored = database_ledger(db_file);
            same_records("after stopping, trades in the database", expected.trades, stored.trades);
            same_records("after stopping, incomes in the database", expected.incomes, stored.incomes);
        } catch (const std::exception& e) {
            tally.fail(std::string("reading the database after stopping failed: ") + e.what());
        }
    }

    bool figures_equal = false;
    if (before_restart) {
        // Started on the same data folder and market, logging to server-2.*.
        ServerProcess fresh(opt.binary, data_dir, market.base_url(), work, 2);
        Session s(fresh.port());
        // The fresh process refreshes at start; its figures are taken after that refresh.
        if (!wait_for_refresh(s, settled_stamp, 120s)) tally.fail("the fresh process's first refresh did not finish");
        const nlohmann::json after = figures(s);
        figures_equal = after == *before_restart;
        if (!figures_equal) {
            // The patch lists the operations that turn the old figures into the new ones; the
            // first one is shown.
            const auto diff = nlohmann::json::diff(*before_restart, after);
            tally.fail("figures after a restart differ from those before it (" + std::to_string(diff.size()) +
                       " changes), first: " + diff.front().dump().substr(0, 400));
        }
        const int fresh_status = fresh.stop();
        if (fresh_status != 0) tally.fail("the fresh server's exit status was " + std::to_string(fresh_status));
    }

    // The warm-up is the larger of 15 s and a tenth of the run: 15 s for 90 s, 30 s for 300 s.
    const MemoryVerdict memory = judge_memory(rss, std::max(15.0, opt.seconds * 0.1));

    std::cout << "\n== soak summary\n";
    std::cout << "duration: " << std::fixed << std::setprecision(1) << run_seconds << " s of load, "
              << std::chrono::duration<double>(Clock::now() - started).count() << " s in all, " << opt.clients
              << " clients, " << rounds << " rounds\n";
    tally.print(std::cout);
    std::cout << "request rate: " << std::setprecision(0) << tally.total() / std::max(run_seconds, 1.0)
              << " per second\n" << std::setprecision(1);
    std::cout << "memory (VmRSS, " << rss.size() << " samples): peak " << memory.peak / 1024 << " MiB; after "
              << "the warm-up: first third peak " << memory.first_peak / 1024 << " MiB, last third peak "
              << memory.last_peak / 1024 << " MiB, allowed " << memory.allowed / 1024 << " MiB (1.3x + 20 MiB)\n";
    std::cout << "memory trace (MiB, highest of each 30 s):";
    // About one sample a second, so each group of 30 samples spans about 30 s.
    for (std::size_t k = 0; k < rss.size(); k += 30) {
        long top = 0;
        for (std::size_t j = k; j < std::min(rss.size(), k + 30); ++j) top = std::max(top, rss[j].kib);
        std::cout << " " << top / 1024;
    }
    std::cout << "\n";
    std::cout << "records at the end: " << records << " (ledger checks at every round: "
              << (round_checks_failed ? "FAILED" : "equal") << ")\n";
    std::cout << "figures before and after a restart: " << (figures_equal ? "equal" : "NOT equal");
    if (before_restart) {
        const auto& overview = (*before_restart)["/api/portfolio"];
        const auto& list = (*before_restart)["/api/holdings"];
        if (overview.is_object() && list.is_object())
            std::cout << " (" << list.value("assets", nlohmann::json::array()).size() << " holdings, market value "
                      << overview.value("portfolio_total_value_base_currency", nlohmann::json()).dump() << " "
                      << overview.value("base_currency", "") << ")";
    }
    std::cout << "\n";
    // Any failed check fails the soak, a 5xx outside its allowed set and a lost record alike.
    const bool passed = tally.failures() == 0;
    std::cout << (passed ? "soak: PASSED" : "soak: FAILED") << std::endl;
    // A failing run keeps the work folder, with its data and server logs, for inspection.
    if (passed && !opt.keep)
        fs::remove_all(work);
    else
        std::cout << "soak: kept " << work << " (server logs server-*.err)" << std::endl;
    return passed ? 0 : 1;
}

}  // namespace soak

int main(int argc, char** argv) {
    soak::Options opt;
    // SOAK_SECONDS only sets the default, and --seconds later on the command line overrides it. A
    // value that is not a number becomes 0 and is rejected below.
    if (const char* s = std::getenv("SOAK_SECONDS"); s && *s) opt.seconds = std::atoi(s);
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        // Consumes the argument after the current one as this option's value, and throws when none
        // is left.
        auto next = [&]() -> std::string {
            if (k + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++k];
        };
        if (a == "--binary")
            opt.binary = next();
        else if (a == "--seconds")
            opt.seconds = std::stoi(next());
        else if (a == "--clients")
            opt.clients = std::stoi(next());
        else if (a == "--round-seconds")
            opt.round_seconds = std::stoi(next());
        else if (a == "--keep")
            opt.keep = true;
        else {
            std::cerr << "usage: soak_test --binary <quillbrook> [--seconds N] [--clients N] [--round-seconds N] "
                         "[--keep]\n";
            return 2;
        }
    }
    // Zero or negative values would break the round arithmetic in run, so they are refused with
    // status 2 before anything starts.
    if (opt.binary.empty() || opt.seconds <= 0 || opt.clients <= 0 || opt.round_seconds <= 0) {
        std::cerr << "soak_test: --binary is required; seconds, clients and round seconds must be positive\n";
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Exceptions from setup, such as a server that never prints its serving line, end the soak
    // with status 1.
    try {
        return soak::run(opt);
    } catch (const std::exception& e) {
        std::cerr << "soak: " << e.what() << std::endl;
        return 1;
    }
}
