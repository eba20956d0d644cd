// Crash safety of everything Quillbrook stores: a writer process rewrites one kind of object
// (trades, incomes, both ledger tables together, the price cache, asset_names.json,
// config.json) generation after generation and is killed with SIGKILL at a random moment. Each
// time, the data folder must hold exactly the last generation the writer reported done, or the
// one it was writing, whole; nothing else may be left in the folder; and every few rounds the
// real program starts on that folder and shows the same generation.
//
// Environment: CRASH_SEED (the seed, printed), CRASH_ROUNDS (rounds per kind), CRASH_STARTUP_EVERY
// (start the program after every that many rounds), CRASH_MAX_DELAY_MS (longest time a writer
// runs before it is killed).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "generations.h"
#include "market/price_cache.h"
#include "storage/config.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "market/symbols.h"
#include "web/http_client.h"

// The test process's own environment, copied into each child's environment by spawn.
extern char** environ;

namespace quillbrook {
namespace {

namespace fs = std::filesystem;
using namespace crash;
using Clock = std::chrono::steady_clock;

// ---- settings ------------------------------------------------------------------------------

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    // An unset or empty variable gives the fallback; text that is not a number makes std::stoull
    // throw, which fails the test.
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::stoull(v);
}

std::uint64_t run_seed() {
    // A function-local static, so the seed is drawn and printed once per process and all kinds
    // share it; rerunning with the printed CRASH_SEED repeats every kind's delays.
    static const std::uint64_t seed = [] {
        const std::uint64_t s = env_number("CRASH_SEED", std::random_device{}());
        std::printf("crash-safety seed: CRASH_SEED=%llu\n", static_cast<unsigned long long>(s));
        return s;
    }();
    return seed;
}

// ---- child processes -----------------------------------------------------------------------

struct Child {
    // Set to -1 once the child has been reaped, so the destructor neither kills nor waits for it
    // again.
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output
    std::string pending;  // output read but not yet split into lines
    // Complete lines in arrival order; nothing is removed, so wait_for_line can look back at lines
    // read earlier.
    std::vector<std::string> lines;
    bool eof = false;

    // Kills and reaps a child still running when the object goes away, e.g. after a failed
    // assertion, so no writer or program outlives its test.
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }

    // Reads what is there, waiting at most until `deadline`.
    void read_until(Clock::time_point deadline) {
        while (!eof) {
            // The remaining time becomes the poll timeout; once it reaches zero the call returns
            // with whatever is buffered.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return;
            pollfd p{out, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left));
            // A signal interrupting poll or read is retried, not taken as end of output.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            char buf[4096];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 bytes means every write end of the pipe is closed, i.e. the child has
            // ended; a read error is treated the same way.
            if (n <= 0) {
                eof = true;
                return;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            // Splits off each finished line; text after the last newline stays in pending until
            // the rest of the line arrives.
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                lines.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
    // Waits for a line starting with `prefix`; returns it, or nullopt at the deadline or end.
    std::optional<std::string> wait_for_line(const std::string& prefix, Clock::time_point deadline) {
        // Starts from the first line on every call, so a line that read_until took in earlier
        // still matches.
        std::size_t seen = 0;
        for (;;) {
            for (; seen < lines.size(); ++seen)
                if (lines[seen].rfind(prefix, 0) == 0) return lines[seen];
            if (eof || Clock::now() >= deadline) return std::nullopt;
            // Reads in slices of at most 50 ms so new lines are checked soon after they arrive and
            // the deadline is kept.
            read_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
        }
    }
    // Sends `sig` and waits for the end; returns the wait status.
    int stop(int sig) {
        ::kill(pid, sig);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Reaped here, so the destructor does not signal a pid the system may have reused.
        pid = -1;
        // The child's output written before it died can still sit in the pipe; it is read to end
        // of file so the caller sees all of it.
        read_until(Clock::now() + std::chrono::seconds(5));  // the rest, up to end of file
        return status;
    }
    // The wait status once the child ends by itself, or nullopt at the deadline.
    std::optional<int> wait_exit(Clock::time_point deadline) {
        for (;;) {
            int status = 0;
            // WNOHANG keeps this a poll; the loop sleeps 10 ms between checks until the child ends
            // or the deadline passes.
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return status;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// Starts `args` with standard output on a pipe, standard error appended to `log` and standard
// input from /dev/null. `env` overrides inherited variables of the same name; an empty value
// removes the variable, as QUILLBROOK_PORT is removed so the program picks a free port.
std::unique_ptr<Child> spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const fs::path& log) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto standard output gives the
    // child its own copy, which does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> env_text;
    // Inherited variables are kept unless `env` names them; those are added afterwards with their
    // new values, or left out when empty.
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name)) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env)
        if (!v.empty()) env_text.push_back(k + "=" + v);  // empty: removed
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text = args;
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    auto child = std::make_unique<Child>();
    // posix_spawn takes argv[0] as a path and does no PATH search, so the binaries are given by
    // full path.
    const int rc = posix_spawn(&child->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child->out = fds[0];
    // The read end is already stored, so the destructor closes it; the pid is cleared so the
    // destructor does not signal a process that never started.
    if (rc != 0) {
        child->pid = -1;
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return child;
}

// The last `bytes` bytes of a log (default 3000), or the whole file when shorter, for failure
// messages.
std::string tail_of(const fs::path& file, std::size_t bytes = 3000) {
    std::ifstream in(file, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// ---- what is on disk -----------------------------------------------------------------------

struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Broken marks data that is not a whole generation; the rounds report it as a failure with the
// round's context.
void require(bool ok, const std::string& what) {
    if (!ok) throw Broken(what);
}

template <typename T>
std::string text_of(const T& v) {
    std::ostringstream s;
    // 17 significant digits print a double so that it reads back to the same value, making unequal
    // values visible in messages.
    s.precision(17);
    s << v;
    return s.str();
}

// The generation a row's note names ("gen G row I"), checking I.
Gen note_generation(const std::string& note, std::size_t row) {
    unsigned long long g = 0;
    std::size_t i = 0;
    char tail = 0;
    // A trailing character would be a third conversion, so "gen 4 row 2x" gives 3 and is rejected
    // while "gen 4 row 2" gives 2; the row index must also equal the row's position.
    require(std::sscanf(note.c_str(), "gen %llu row %zu%c", &g, &i, &tail) == 2 && i == row,
            "row " + std::to_string(row) + " has the note '" + note + "'");
    return g;
}

template <typename Row>
void require_fx(const Row& r, Gen g, std::size_t i) {
    const auto want = row_fx(g, i);
    require(r.fx.has_value() == want.has_value() && (!want || *r.fx == *want),
            "row " + std::to_string(i) + " of generation " + std::to_string(g) + " has a wrong fx");
}

std::optional<Gen> trades_generation() {
    const auto rows = read_trades();
    // An empty table is generation 0, the state before any writer has finished a generation.
    if (rows.empty()) return 0;
    // The first row's note decides the generation; every other row, and the row count, must then
    // agree with it.
    const Gen g = note_generation(rows[0].note, 0);
    require(rows.size() == trade_rows(g), "trades: generation " + std::to_string(g) + " has " +
                                              std::to_string(rows.size()) + " rows instead of " +
                                              std::to_string(trade_rows(g)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        require(note_generation(r.note, i) == g, "trades: row " + std::to_string(i) + " is of another generation: " + r.note);
        require(r.date == row_date(i) && r.ticker == row_ticker(i) && r.exchange == "US" && r.currency == "USD" &&
                    r.type == "BUY" && r.quantity == trade_quantity(i) && r.price == trade_price(g, i) &&
                    r.fees == trade_fees(g, i),
                "trades: row " + std::to_string(i) + " of generation " + std::to_string(g) + " differs: " + r.date +
                    " " + r.ticker + " " + text_of(r.quantity) + " " + text_of(r.price) + " " + text_of(r.fees));
        require_fx(r, g, i);
    }
    return g;
}

std::optional<Gen> incomes_generation() {
    const auto rows = read_incomes();
    if (rows.empty()) return 0;
    const Gen g = note_generation(rows[0].note, 0);
    require(rows.size() == income_rows(g), "incomes: generation " + std::to_string(g) + " has " +
                                               std::to_string(rows.size()) + " rows instead of " +
                                               std::to_string(income_rows(g)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        require(note_generation(r.note, i) == g, "incomes: row " + std::to_string(i) + " is of another generation: " + r.note);
        require(r.date == row_date(i) && r.ticker == row_ticker(i) && r.exchange == "US" && r.currency == "USD" &&
                    r.amount == income_amount(g, i) && r.tax_credit == income_tax_credit(i) &&
                    r.fees == income_fees(g, i),
                "incomes: row " + std::to_string(i) + " of generation " + std::to_string(g) + " differs");
        require_fx(r, g, i);
    }
    return g;
}

void require_cache_table(const DayTable& table, Gen g, const std::vector<std::pair<std::string, std::size_t>>& columns,
                         const char* what) {
    // The first day and the row count both depend on the generation, so a table with another
    // generation's shape fails here before any value is compared.
    require(table.first_day() == cache_inception(g) && table.rows() == cache_rows(g),
            std::string(what) + ": generation " + std::to_string(g) + " starts on " + day_text(table.first_day()) +
                " with " + std::to_string(table.rows()) + " days instead of " + day_text(cache_inception(g)) +
                " with " + std::to_string(cache_rows(g)));
    require(table.column_count() == columns.size(),
            std::string(what) + ": " + std::to_string(table.column_count()) + " columns instead of " +
                std::to_string(columns.size()));
    // Each column's number selects the expected close prices for that column, so a column holding
    // another column's values also fails.
    for (const auto& [name, column] : columns) {
        require(table.has_column(name), std::string(what) + ": no column " + name);
        const auto& values = table.column(name);
        for (std::size_t r = 0; r < table.rows(); ++r)
            require(values[r] == cache_close(g, column, r), std::string(what) + ": " + name + " on " +
                                                                day_text(table.day(r)) + " is " + text_of(values[r]) +
                                                                ", not of generation " + std::to_string(g));
    }
}

std::optional<Gen> prices_generation() {
    // No cache file is generation 0.
    if (!fs::exists(price_cache::CACHE_DB())) return 0;
    const double stamp = price_cache::last_updated();
    {
        // A writer killed while it set up a new cache file leaves it without tables; start-up
        // adds them, and until then the readers see a cache that was never filled.
        SQLite::Database db(price_cache::CACHE_DB().string(), SQLite::OPEN_READWRITE);
        SQLite::Statement q(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('prices', 'fx')");
        q.executeStep();
        // Neither the prices nor the fx table exists: the file was created but never filled, so it
        // must show no stamp and not be ready.
        if (q.getColumn(0).getInt() == 0) {
            require(stamp == 0.0 && !price_cache::is_ready(), "price cache: a stamp without tables");
            return 0;
        }
    }
    auto [prices, fx] = price_cache::load();
    // A zero last_updated stamp must come with empty tables; rows without a stamp would be a
    // partly written generation.
    if (stamp == 0.0) {
        require(prices.empty() && fx.empty() && !price_cache::is_ready(), "price cache: rows without a last_updated stamp");
        return 0;
    }
    // The generation is read from the stamp's distance to generation 0's stamp, then
    // cache_stamp(g) must give back exactly the stored stamp, so a value between two generations
    // fails.
    const Gen g = static_cast<Gen>(std::llround(stamp - cache_stamp(0)));
    require(cache_stamp(g) == stamp, "price cache: last_updated " + text_of(stamp) + " is no generation's");

    std::vector<std::pair<std::string, std::size_t>> instruments, pairs;
    // Instruments are numbered by their position in CACHE_SYMBOLS, the same numbers cache_close
    // takes.
    const auto markets = market_symbols(CACHE_SYMBOLS);
    for (std::size_t i = 0; i < markets.size(); ++i) instruments.emplace_back(markets[i], i);
    for (const auto& pair : SUPPORTED_FX_PAIRS) pairs.emplace_back(pair, *fx_column(pair));
    require_cache_table(prices, g, instruments, "prices");
    require_cache_table(fx, g, pairs, "fx");

    SQLite::Database db(price_cache::CACHE_DB().string(), SQLite::OPEN_READWRITE);
    std::map<std::string, std::string> meta;
    SQLite::Statement q(db, "SELECT key, value FROM cache_meta");
    while (q.executeStep()) meta[q.getColumn(0).getString()] = q.getColumn(1).getString();
    // Joins the symbols with commas and no spaces, the form cache_meta must hold for the
    // generation.
    std::string symbols;
    for (const auto& s : CACHE_SYMBOLS) symbols += (symbols.empty() ? "" : ",") + s;
    // Reading through operator[] adds an empty entry for a missing key, which then fails the
    // comparison, as a missing stamp should.
    require(meta["inception_date"] == day_text(cache_inception(g)) && meta["symbols"] == symbols,
            "price cache: stamps of generation " + std::to_string(g) + " do not match its rows: inception " +
                meta["inception_date"]);
    return g;
}

std::optional<std::string> file_text(const fs::path& path) {
    // A missing file gives nullopt, which names_generation reads as generation 0.
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<Gen> names_generation() {
    const auto text = file_text(ASSET_NAMES_FILE());
    if (!text) return 0;
    nlohmann::json names;
    try {
        names = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        throw Broken("asset_names.json (" + std::to_string(text->size()) + " bytes) is not valid JSON: " + e.what());
    }
    // The first name carries the generation in its text, "gen G ..."; the rest is checked against
    // that G.
    require(names.is_object() && names.contains(name_key(0)) && names[name_key(0)].is_string(),
            "asset_names.json lacks its first name");
    unsigned long long g = 0;
    require(std::sscanf(names[name_key(0)].get<std::string>().c_str(), "gen %llu", &g) == 1,
            "asset_names.json: unreadable first name");
    // The count must match exactly, so extra keys from another generation also fail, not only
    // missing ones.
    require(names.size() == name_count(g), "asset_names.json: generation " + std::to_string(g) + " has " +
                                               std::to_string(names.size()) + " names instead of " +
                                               std::to_string(name_count(g)));
    for (std::size_t i = 0; i < name_count(g); ++i) {
        const auto it = names.find(name_key(i));
        require(it != names.end() && it->is_string() && it->get<std::string>() == name_value(g, i),
                "asset_names.json: " + name_key(i) + " is not of generation " + std::to_string(g));
    }
    return g;
}

std::optional<Gen> config_generation() {
    // No config.json is generation 0.
    if (!fs::exists(CONFIG_FILE())) return 0;
    nlohmann::ordered_json config;
    try {
        config = _load_config();
    } catch (const ConfigError& e) {
        throw Broken(std::string("config.json cannot be loaded: ") + e.what());
    }
    // An unsigned number is required so that get<Gen> below cannot see a negative or fractional
    // value.
    require(config.contains("writer_generation") && config["writer_generation"].is_number_unsigned(),
            "config.json lacks its generation: " + config.dump());
    const Gen g = config["writer_generation"].get<Gen>();
    // Exactly three members (writer_generation, base_currency, history) and the generation's
    // currency; any other member fails.
    require(config.size() == 3 && config["base_currency"] == config_currency(g),
            "config.json: generation " + std::to_string(g) + " has another currency or members: " + config.dump());
    const auto& history = config["history"];
    require(history.is_array() && history.size() == config_entries(g),
            "config.json: generation " + std::to_string(g) + " has a history of the wrong length");
    for (std::size_t i = 0; i < history.size(); ++i)
        require(history[i] == config_entry(g, i), "config.json: entry " + std::to_string(i) + " is not of generation " +
                                                      std::to_string(g));
    // And as start-up reads it.
    init_base_currency();
    // Checks the file again through start-up's own reading of the base currency, not only through
    // the JSON.
    require(BASE_CURRENCY() == config_currency(g), "start-up chose the base currency " + BASE_CURRENCY() +
                                                       " from config.json of generation " + std::to_string(g));
    return g;
}

// The generation of `kind` in the data folder, whole; throws Broken otherwise.
Gen generation_on_disk(const std::string& kind) {
    // Called before each reading, as SetUp and TearDown also do.
    _reset_initialized_for_testing();
    std::optional<Gen> g;
    if (kind == "trades") g = trades_generation();
    if (kind == "incomes") g = incomes_generation();
    // The ledger kind writes both tables together, so both must hold the same generation.
    if (kind == "ledger") {
        const Gen t = *trades_generation();
        const Gen i = *incomes_generation();
        require(t == i, "the ledger holds trades of generation " + std::to_string(t) + " with incomes of generation " +
                            std::to_string(i));
        g = t;
    }
    if (kind == "prices") g = prices_generation();
    if (kind == "names") g = names_generation();
    if (kind == "config") g = config_generation();
    // Each reader returns a value, so an empty result here means `kind` matched none of the names
    // above.
    if (!g) throw std::logic_error("unknown kind " + kind);
    return *g;
}

// A temporary file of an interrupted whole-file write of `target` (".NAME.XXXXXX", the pattern
// of mkstemp beside the file).
bool interrupted_write_of(const std::string& name, const std::string& target) {
    // For "config.json" the prefix is ".config.json." of 13 characters; ".config.json.Ab12Cd" has
    // 19 = 13 + 6 and passes, while ".config.json.bak" has 16 and does not.
    const std::string prefix = "." + target + ".";
    if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) return false;
    return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c); });
}

// Files in the data folder that none of our readers knows: left-overs of interrupted writes.
std::vector<std::string> stray_files(const fs::path& data) {
    // Paths relative to the data folder with '/' separators, so entries inside price_cache are
    // matched as "price_cache/cache.db" and so on.
    static const std::set<std::string> known = {
        "quillbrook.db",         "quillbrook.db-wal",         "quillbrook.db-shm",         "price_cache",
        "price_cache/cache.db", "price_cache/cache.db-wal", "price_cache/cache.db-shm", "config.json",
        "asset_names.json"};
    std::vector<std::string> strays;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        // The recursive walk lists the price_cache folder and its files as well as the top level;
        // any name not in the set is returned.
        const std::string name = fs::relative(entry.path(), data).generic_string();
        if (!known.count(name)) strays.push_back(name);
    }
    return strays;
}

// ---- the real program on the data folder ---------------------------------------------------

// The texts of every `<td class="note">` cell of a page.
std::vector<std::string> note_cells(const std::string& html) {
    static const std::string open = "<td class=\"note\">";
    std::vector<std::string> notes;
    // The search resumes after the opening tag just consumed, so each cell is found once.
    for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
        at += open.size();
        const std::size_t end = html.find("</td>", at);
        // An unclosed cell ends the scan; the cells found so far are returned.
        if (end == std::string::npos) break;
        notes.push_back(html.substr(at, end - at));
    }
    return notes;
}

// The page lists exactly the rows of generation g (none for generation 0).
void require_listed(const std::string& page, const std::string& html, Gen g, std::size_t rows) {
    const auto notes = note_cells(html);
    // Generation 0 is an empty table, so no rows may be listed whatever `rows` is.
    const std::size_t want = g == 0 ? 0 : rows;
    require(notes.size() == want, page + " lists " + std::to_string(notes.size()) + " rows instead of " +
                                      std::to_string(want) + " of generation " + std::to_string(g));
    // Each row index may appear once; a duplicated or missing row fails either here or through the
    // count above.
    std::vector<bool> seen(want, false);
    for (const auto& note : notes) {
        unsigned long long ng = 0;
        std::size_t i = 0;
        // i < want is tested before seen[i], so an index out of range fails the require instead of
        // indexing past the vector.
        require(std::sscanf(note.c_str(), "gen %llu row %zu", &ng, &i) == 2 && ng == g && i < want && !seen[i],
                page + " lists the row '" + note + "' in generation " + std::to_string(g));
        seen[i] = true;
    }
}

void check_with_program(const std::string& kind, const fs::path& root, const fs::path& data, Gen g) {
    const fs::path log = root / "quillbrook.log";
    // Under AddressSanitizer, the program's exit is judged by its stored data here, not by
    // what LeakSanitizer finds at exit.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Keeps any ASan options the test was given and adds detect_leaks=0 after them.
    const std::string asan_options = (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    // The program runs headless on the test's data folder; with QUILLBROOK_PORT removed it picks
    // its own port and prints the address.
    auto app = spawn({QUILLBROOK_BINARY_PATH},
                     {{"ASAN_OPTIONS", asan_options},
                      {"QUILLBROOK_DATA_DIR", data.string()},
                      {"QUILLBROOK_HEADLESS", "1"},
                      {"QUILLBROOK_PORT", ""},
                      // A closed port on loopback: the start-up refresh fails and leaves the cache alone.
                      {"QUILLBROOK_MARKET_URL", "http://127.0.0.1:9"}},
                     log);
    // The program reports its address on standard output; no line within 60 s means start-up
    // failed, and the log tail says why.
    const auto line = app->wait_for_line("Quillbrook is serving at ", Clock::now() + std::chrono::seconds(60));
    if (!line) throw Broken("the program did not start on the data folder:\n" + tail_of(log));
    const std::string url = line->substr(std::string("Quillbrook is serving at ").size());

    auto get = [&](const std::string& path) {
        const HttpClientResponse res = http_get(url + path, 30);
        require(res.status == 200, "GET " + path + " answered " + std::to_string(res.status) + ":\n" +
                                       res.body.substr(0, 2000) + "\n" + tail_of(log));
        return res.body;
    };
    get("/");
    // Pages of kinds other than the one written must list nothing, so for "prices" both tables are
    // expected empty.
    const bool ledger_kind = kind == "trades" || kind == "ledger";
    require_listed("/trades", get("/trades"), ledger_kind ? g : 0, trade_rows(g));
    const bool income_kind = kind == "incomes" || kind == "ledger";
    require_listed("/incomes", get("/incomes"), income_kind ? g : 0, income_rows(g));
    // Generation 0 has no config.json, so no particular currency is expected on the settings page.
    if (kind == "config" && g > 0) {
        const std::string page = get("/settings");
        require(page.find("settings-current\">" + config_currency(g) + "</strong>") != std::string::npos,
                "/settings does not show the base currency " + config_currency(g) + " of generation " +
                    std::to_string(g));
    }
    if (kind == "prices") {
        const auto status = nlohmann::json::parse(get("/api/cache-status"));
        // Generation 0 has no stamp: the status must show 0 and not ready; every later generation
        // must show its exact stamp and ready.
        const double want = g == 0 ? 0.0 : cache_stamp(g);
        require(status["last_updated"].get<double>() == want && status["ready"].get<bool>() == (g > 0),
                "/api/cache-status says " + status.dump() + " for generation " + std::to_string(g));
    }

    // SIGTERM must lead to exit status 0; a crash or other status fails with the log tail.
    const int status = app->stop(SIGTERM);
    require(WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "the program did not stop cleanly on SIGTERM (status " + std::to_string(status) + "):\n" + tail_of(log));
}

// ---- the rounds ----------------------------------------------------------------------------

struct Tally {
    int rounds = 0;
    // Rounds whose kill came after a "begin" line with no "done" after it.
    int in_write = 0;       // killed between "begin G" and "done G"
    // Kills inside a write where the data folder already held the new generation.
    int kept_new = 0;       // ... and the folder already held G
    int startups = 0;
    // Counts each left-over name once, until a start-up clears the folder and the set of known
    // names.
    std::size_t leftovers = 0;  // temporary files of whole-file writes left by the kills
    double longest_ms = 0;
};

class CrashSafety : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The kind, the process id and a random number make the folder unique, so parallel or
        // repeated runs do not share data.
        root_ = fs::temp_directory_path() /
                ("quillbrook-crash-" + GetParam() + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        data_ = root_ / "data";
        fs::create_directories(data_);
        // Points the storage modules of this process at the test folder, so the readers above
        // check what the writer produced.
        set_app_data_dir(data_);
        _reset_initialized_for_testing();
    }
    void TearDown() override {
        _reset_initialized_for_testing();
        // The folder is deleted only after success; on failure it stays for inspection and its
        // path is printed.
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        } else {
            std::printf("data folder and logs kept in %s\n", root_.c_str());
        }
    }
    fs::path root_, data_;
};

TEST_P(CrashSafety, EveryKillLeavesTheLastOrTheNextGenerationWhole) {
    const std::string kind = GetParam();
    const std::uint64_t seed = run_seed();
    const int rounds = static_cast<int>(env_number("CRASH_ROUNDS", 30));
    const int startup_every = static_cast<int>(env_number("CRASH_STARTUP_EVERY", 12));
    const double max_delay_ms = static_cast<double>(env_number("CRASH_MAX_DELAY_MS", 250));
    // Mixing the kind's hash into the seed gives each kind its own delay sequence, still fixed by
    // CRASH_SEED.
    std::mt19937_64 random(seed ^ std::hash<std::string>{}(kind));
    // Delays spread evenly over the orders of magnitude from 1 ms, so kills land early in a
    // writer's life as often as late.
    std::uniform_real_distribution<double> log_delay(0.0, std::log(max_delay_ms));

    const fs::path child_log = root_ / "writer.log";
    Tally tally;
    // The generation found after the previous kill; the next writer starts one past it.
    Gen on_disk = 0;
    std::set<std::string> known_strays;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("kind " + kind + ", round " + std::to_string(round) + ", CRASH_SEED=" + std::to_string(seed));
        // The writer gets its kind, the data folder and the first generation to write.
        auto writer = spawn({CRASH_WRITER_PATH, kind, data_.string(), std::to_string(on_disk + 1)}, {}, child_log);
        // The kill delay counts from "ready", so the writer's own start-up does not use up the
        // time.
        ASSERT_TRUE(writer->wait_for_line("ready", Clock::now() + std::chrono::seconds(30)))
            << "the writer did not start:\n" << tail_of(child_log);

        const double delay_ms = std::exp(log_delay(random));
        tally.longest_ms = std::max(tally.longest_ms, delay_ms);
        // Collects the writer's begin/done lines while it runs for the drawn delay.
        writer->read_until(Clock::now() + std::chrono::microseconds(static_cast<long>(delay_ms * 1000)));
        // The writer must still be running when killed; ending by itself would mean the round
        // never interrupted it.
        const int status = writer->stop(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the writer ended by itself:\n" << tail_of(child_log);

        // The last generation reported done, and the one begun after it, if any.
        Gen last_done = on_disk;
        bool in_write = false;
        // A "done G" line ends a write and records G; a "begin" line opens one. For begin 5, done
        // 5, begin 6 the result is last_done 5, in_write true and writing 6.
        for (const auto& line : writer->lines) {
            if (line.rfind("done ", 0) == 0) last_done = std::stoull(line.substr(5)), in_write = false;
            if (line.rfind("begin ", 0) == 0) in_write = true;
        }
        // The only other generation allowed when the kill came inside a write.
        const Gen writing = last_done + 1;

        Gen found = 0;
        try {
            found = generation_on_disk(kind);
        } catch (const std::exception& e) {
            FAIL() << "after a kill " << (in_write ? "inside" : "outside") << " a write, " << e.what()
                   << " (last generation done: " << last_done << ")";
        }
        // Outside a write only the last finished generation is allowed; inside one, also the
        // generation being written, whole.
        const bool allowed = found == last_done || (in_write && found == writing);
        ASSERT_TRUE(allowed) << kind << " holds generation " << found << "; the writer had finished " << last_done
                             << (in_write ? " and was writing " + std::to_string(writing) : std::string(" and no more"));
        ++tally.rounds;
        if (in_write) {
            ++tally.in_write;
            if (found == writing) ++tally.kept_new;
        }
        // The next round builds on what is really on disk, which may be the generation the writer
        // never reported done.
        on_disk = found;

        // A kill inside a whole-file write leaves its temporary file (nothing can remove it at
        // that moment); anything else left over is a fault.
        const auto strays = stray_files(data_);
        // insert(...).second is true only for a name not seen since the last start-up, so a file
        // surviving several rounds is counted once.
        for (const auto& name : strays) tally.leftovers += known_strays.insert(name).second ? 1 : 0;
        for (const auto& name : strays)
            EXPECT_TRUE(interrupted_write_of(name, "config.json") || interrupted_write_of(name, "asset_names.json"))
                << "left in the data folder after the kill: " << name;

        // With the default 12 this runs after rounds 11, 23 and so on, counting from 0; zero turns
        // start-ups off.
        if (startup_every > 0 && round % startup_every == startup_every - 1) {
            try {
                check_with_program(kind, root_, data_, found);
                // Start-up must not change the stored generation, only remove left-overs.
                ASSERT_EQ(generation_on_disk(kind), found) << "start-up changed the data";
            } catch (const Broken& e) {
                FAIL() << "start-up on generation " << found << ": " << e.what();
            }
            ++tally.startups;
            const auto after = stray_files(data_);
            // Start-up clears what interrupted writes left, so they cannot pile up.
            EXPECT_TRUE(after.empty()) << "left in the data folder after start-up: " << ::testing::PrintToString(after);
            // The folder was found empty, so left-overs found later are new ones.
            known_strays.clear();
        }
    }
    std::printf("%s: %d kills, %d inside a write (%d of them after the commit), %zu temporary files left by kills, "
                "%d start-ups, last generation %llu, delays up to %.0f ms\n",
                kind.c_str(), tally.rounds, tally.in_write, tally.kept_new, tally.leftovers, tally.startups,
                static_cast<unsigned long long>(on_disk), tally.longest_ms);
    // Kills must have hit writes, or the rounds proved nothing.
    EXPECT_GT(tally.in_write, 0) << "no kill landed inside a write";
}

// What start-up clears: only the temporary files of the whole-file writer, for the file named.
TEST(InterruptedWrites, OnlyTheWritersTemporaryFilesOfThatFileAreRemoved) {
    // A random suffix keeps this folder apart from other runs.
    const fs::path dir = fs::temp_directory_path() / ("quillbrook-leftovers-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {".config.json.Ab12Cd", true},        // mkstemp's pattern
        {".config.json.zzzzzz", true},
        {".config.json.bak", false},           // too short
        {".config.json.Ab12Cd7", false},       // too long
        {".config.json.Ab-2Cd", false},        // not mkstemp's letters
        {"config.json.Ab12Cd", false},         // no leading dot
        {".asset_names.json.Ab12Cd", false},   // another file's
        {"config.json", false},
    };
    // Each file gets a cut-off JSON text, like what an interrupted write leaves.
    for (const auto& c : cases) std::ofstream(dir / c.name) << "{\"base_cur";
    // "folder" is six letters and fits the temporary-file pattern, so only its being a directory
    // keeps it.
    fs::create_directories(dir / ".config.json.folder");  // a folder is never removed
    remove_interrupted_writes(dir / "config.json");
    // A file counts as removed exactly when it no longer exists, and this must match each case's
    // expectation.
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir / ".config.json.folder"));
    fs::remove_all(dir);
}

// One test per kind, named after the kind, e.g.
// Kinds/CrashSafety.EveryKillLeavesTheLastOrTheNextGenerationWhole/config.
INSTANTIATE_TEST_SUITE_P(Kinds, CrashSafety, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace quillbrook
