// The process the crash-safety test kills: in a data folder, rewrites one kind of stored object
// through the product's own writers, generation after generation, until it is killed.
//
//   crash_writer KIND DATA_DIR FIRST_GENERATION
//
// Standard output carries "ready" once set up, then "begin G" before and "done G" after each
// write of generation G, each line written straight to the file descriptor.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "engine/portfolio.h"
#include "generations.h"
#include "market/clock.h"
#include "market/price_cache.h"
#include "storage/config.h"
#include "storage/db.h"
#include "storage/paths.h"
#include "market/symbols.h"
#include "web/portfolio_holder.h"

using namespace quillbrook;
using namespace quillbrook::crash;

namespace {

// Adds the newline and loops on ::write until every byte is out, because one call may write only
// part of the text. Writing straight to the descriptor, with no stdio buffer, means a line is
// already in the pipe if the process is killed right after. Any failed write ends the process with
// status 3.
void say(const std::string& line) {
    const std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) std::exit(3);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The network edge: answers every calendar day from `start` through CACHE_TODAY with the
// closes of the current generation.
class GenerationMarket final : public MarketDataClient {
public:
    // Set by the "prices" writer before each fetch, so every answer carries the closes of the
    // generation being written.
    Gen generation = 0;

    // Gives one row for each calendar day from start through CACHE_TODAY, inclusive. Each symbol
    // gets one column of closes from cache_close. For example, generation 3, column 2, row 10
    // gives 3 + 1.0 + 0.001 = 4.001.
    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override {
        DailyCloses out;
        // If start is after CACHE_TODAY, days stays empty, and so does every closes vector.
        for (Day d = start; d <= CACHE_TODAY; d += std::chrono::days{1}) out.days.push_back(d);
        const auto markets = market_symbols(CACHE_SYMBOLS);
        for (const auto& symbol : symbols) {
            std::size_t column = 0;
            // FX pairs are matched first and numbered from 100, so they stay apart from instrument
            // positions, which start at 0.
            if (auto fx = fx_column(symbol)) {
                column = *fx;
            } else {
                auto it = std::find(markets.begin(), markets.end(), symbol);
                // A symbol outside both lists is an error here, so a request for anything
                // unexpected fails that generation.
                if (it == markets.end()) throw MarketDataError("unknown symbol " + symbol);
                column = static_cast<std::size_t>(it - markets.begin());
            }
            std::vector<double> closes(out.days.size());
            for (std::size_t r = 0; r < closes.size(); ++r) closes[r] = cache_close(generation, column, r);
            out.symbols.push_back(symbol);
            out.closes.push_back(std::move(closes));
        }
        return out;
    }
    // Symbol search is not used by these writes and finds nothing.
    std::vector<SymbolMatch> search(const std::string&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 means bad arguments or an unknown kind, 1 means a write threw, and 3 means
    // standard output failed.
    if (argc != 4) {
        std::fprintf(stderr, "usage: crash_writer KIND DATA_DIR FIRST_GENERATION\n");
        return 2;
    }
    const std::string kind = argv[1];
    // This is set before any writer runs, so every stored object lands under DATA_DIR.
    set_app_data_dir(argv[2]);
    // std::stoull throws on text that is not a number. That happens before the try block, so it is
    // not reported as a failed generation.
    Gen g = std::stoull(argv[3]);

    auto market = std::make_shared<GenerationMarket>();
    // The price cache fetches through GenerationMarket, so its data depends only on the
    // generation.
    price_cache::set_market_client(market);
    const NameSource names = default_name_source();

    // The writer is chosen once. Each one builds the whole generation's object and hands it to the
    // product's own writer in a single call.
    std::function<void(Gen)> write;
    if (kind == "trades") {
        write = [](Gen gen) { write_trades(trades_table(gen)); };
    } else if (kind == "incomes") {
        write = [](Gen gen) { write_incomes(incomes_table(gen)); };
    } else if (kind == "ledger") {
        write = [](Gen gen) { write_incomes_and_trades(incomes_table(gen), trades_table(gen)); };
    } else if (kind == "prices") {
        // Both the generation and the clock are set before the fetch, so the closes and the stamp
        // belong to the same generation.
        write = [market](Gen gen) {
            market->generation = gen;
            price_cache::set_clock(std::make_shared<FixedClock>(cache_stamp(gen), CACHE_TODAY));
            // cache_inception moves with gen, so the fetched range and its row count change every
            // generation.
            if (!price_cache::fetch_and_save(CACHE_SYMBOLS, cache_inception(gen)))
                throw std::runtime_error("fetch_and_save failed");
        };
    } else if (kind == "names") {
        write = [names](Gen gen) {
            std::map<std::string, std::string> map;
            // Keys are zero-padded, so the map's sorted order is also their numeric order.
            for (std::size_t i = 0; i < name_count(gen); ++i) map[name_key(i)] = name_value(gen, i);
            names.write(format_asset_names(map));
        };
    } else if (kind == "config") {
        write = [](Gen gen) {
            // ordered_json keeps insertion order, and writer_generation lets a reader check which
            // generation it holds.
            nlohmann::ordered_json config = nlohmann::ordered_json::object();
            config["base_currency"] = config_currency(gen);
            config["writer_generation"] = gen;
            nlohmann::ordered_json history = nlohmann::ordered_json::array();
            for (std::size_t i = 0; i < config_entries(gen); ++i) history.push_back(config_entry(gen, i));
            config["history"] = history;
            _save_config(config);
        };
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }

    try {
        // "ready" comes before the first "begin". A "begin G" with no "done G" after it marks a
        // kill during that write.
        say("ready");
        // The loop has no exit condition, so only a kill, an exception or exit(3) stops it.
        for (;; ++g) {
            say("begin " + std::to_string(g));
            write(g);
            say("done " + std::to_string(g));
        }
    } catch (const std::exception& e) {
        // g still holds the generation whose write threw.
        std::fprintf(stderr, "crash_writer %s: generation %llu failed: %s\n", kind.c_str(),
                     static_cast<unsigned long long>(g), e.what());
        return 1;
    }
}
