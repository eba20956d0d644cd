/*
 * Computes one instrument's daily performance table from its trades, incomes and closes.
 * make_events turns the records into events sorted by day, with incomes before trades on a shared
 * day. run_events folds them into one DayState per event day, and LotBook matches each trade FIFO
 * against open lots to realise profit and move the cost basis.
 * compute_historical_daily_performance spreads those states over every close day, prices them and
 * passes the flows to chain_twr. The constructor sorts the records, builds the close table, runs
 * this once and keeps rounded last-row figures.
 */
#include "engine/asset.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/ledger_flows.h"
#include "engine/rounding.h"
#include "engine/twr.h"

namespace quillbrook {

namespace {

// Zero and NaN both give 0, since neither comparison holds for NaN.
int sign(double x) { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); }

struct Event {
    Day event_date{};
    int event_type = 0;  // 0 income, 1 trade: on one day incomes come first
    double quantity = 0.0;
    double price = 0.0;
    double dividend_total = 0.0;
    double tax_credit = 0.0;
    double cashflow = 0.0;
};

struct Lot {
    double lot_quantity = 0.0;  // signed; 0 once fully closed
    double lot_price = 0.0;
};

// FIFO lots in the order they were opened. Closed lots stay in place at quantity 0, so the
// walk starts past the leading closed ones, and a trade that no open lot could match (all
// open lots on its own side) skips the walk altogether; both only avoid visiting lots the
// walk would pass over, so the additions are exactly those of a walk from the oldest lot.
class LotBook {
public:
    // Walks open lots of the opposite side oldest first, realising closed * (p - lot price) per
    // lot and taking that lot's cost out of the basis; what is left opens a new lot at p. Example:
    // lot +10 at 5, trade -4 at 8: realised +12, basis -20, lot becomes +6. Trade -15 at 8
    // instead: the lot closes, realised +30, and a short lot -5 at 8 adds -40 to the basis.
    void match(double q, double p, double& realised_pnl, double& cost_basis) {
        double remaining = q;
        if (remaining != 0.0 && could_match(remaining)) {
            for (std::size_t i = first_open_; i < lots_.size() && remaining != 0.0; ++i) {
                Lot& lot = lots_[i];
                const int lot_sign = sign(lot.lot_quantity);
                // Lots already closed or on the trade's own side are passed over, never merged
                // with.
                if (lot.lot_quantity == 0.0 || lot_sign == sign(remaining)) continue;
                const double closed = std::min(std::abs(remaining), std::abs(lot.lot_quantity));
                realised_pnl += closed * (p - lot.lot_price) * lot_sign;
                cost_basis -= lot_sign * closed * lot.lot_price;
                if (std::abs(remaining) > std::abs(lot.lot_quantity)) {
                    remaining += lot.lot_quantity;
                    set_quantity(lot, 0.0);
                } else {
                    set_quantity(lot, lot.lot_quantity + remaining);
                    remaining = 0.0;
                }
            }
            while (first_open_ < lots_.size() && lots_[first_open_].lot_quantity == 0.0) ++first_open_;
        }
        // A trade of quantity 0 lands here untouched and opens no lot.
        if (remaining != 0.0) {
            lots_.push_back({remaining, p});
            count(remaining, +1);
            cost_basis += remaining * p;
        }
    }

private:
    // Counts of open lots by side; `odd_` holds lots of no side (a missing quantity), which a
    // walk never skips.
    bool could_match(double remaining) const {
        // A NaN remainder has sign 0 and always walks, as a walk from the oldest lot would.
        switch (sign(remaining)) {
            case 1: return short_ + odd_ > 0;
            case -1: return long_ + odd_ > 0;
            default: return true;
        }
    }
    // A NaN quantity fails all three of >0, <0 and ==0's negation test only for the last branch,
    // so only NaN reaches odd_.
    void count(double quantity, int delta) {
        if (quantity > 0.0)
            long_ += delta;
        else if (quantity < 0.0)
            short_ += delta;
        else if (quantity != 0.0)
            odd_ += delta;
    }
    // Every change of a lot's quantity goes through here so the side counts stay in step with
    // lots_.
    void set_quantity(Lot& lot, double quantity) {
        count(lot.lot_quantity, -1);
        lot.lot_quantity = quantity;
        count(quantity, +1);
    }

    std::vector<Lot> lots_;
    std::size_t first_open_ = 0;
    long long long_ = 0;
    long long short_ = 0;
    long long odd_ = 0;
};

// State at the end of one event day, with that day's cash.
struct DayState {
    Day day{};
    double holdings = 0.0;
    double capital_committed = 0.0;
    double cost_basis = 0.0;
    double realised_pnl = 0.0;
    double dividends = 0.0;
    double tax_credits = 0.0;
    double buy_cost = 0.0;
    double eod_returns = 0.0;
};

std::vector<Event> make_events(const std::vector<TradeRecord>& trades, const std::vector<IncomeRecord>& incomes) {
    std::vector<Event> events;
    events.reserve(trades.size() + incomes.size());
    for (const auto& t : trades) {
        const TradeFlow f = trade_flow(t);
        events.push_back({t.day, 1, f.quantity, f.price, 0.0, 0.0, f.cashflow});
    }
    for (const auto& i : incomes) {
        // Fees come off the income, and the net is both the dividend and the day's cash in.
        const double net = i.amount - i.fees;
        events.push_back({i.day, 0, 0.0, 0.0, net, i.tax_credit, net});
    }
    // Stable, so records of one day and type keep their sorted record order.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.event_date != b.event_date) return a.event_date < b.event_date;
        return a.event_type < b.event_type;
    });
    return events;
}

// Runs the events in order; one entry per event day, ascending.
std::vector<DayState> run_events(const std::vector<Event>& events) {
    double holdings = 0.0, balance = 0.0, capital_committed = 0.0, cost_basis = 0.0, realised_pnl = 0.0,
           dividends = 0.0, tax_credits = 0.0;
    LotBook lots;
    std::vector<DayState> days;
    for (const Event& e : events) {
        if (e.event_type == 0) {
            dividends += e.dividend_total;
            tax_credits += e.tax_credit;
        } else {
            holdings += e.quantity;
            lots.match(e.quantity, e.price, realised_pnl, cost_basis);
        }

        // Events are sorted, so a new day only ever appears after the last one and the vector
        // stays ascending.
        if (days.empty() || days.back().day != e.event_date) {
            days.push_back({});
            days.back().day = e.event_date;
        }
        DayState& today = days.back();
        // buy_cost and eod_returns are that day's flows only, while the fields set below are
        // running totals as of the end of the day.
        if (e.event_type == 0)
            today.eod_returns += e.dividend_total + e.tax_credit;
        else if (e.cashflow < 0.0)
            today.buy_cost += -e.cashflow;
        else if (e.cashflow > 0.0)
            today.eod_returns += e.cashflow;

        // Commitment is the peak net outlay: cash received is spent by later purchases
        // before they commit anything new. Tax credits never reach the balance.
        balance += e.cashflow;
        // Example: buy for 100 commits 100; a sale for 60 leaves balance 60; a buy for 80 drops it
        // to -20, committing 20 more, 120 in all.
        if (balance < 0.0) {
            capital_committed += -balance;
            balance = 0.0;
        }

        today.holdings = holdings;
        today.capital_committed = capital_committed;
        today.cost_basis = cost_basis;
        today.realised_pnl = realised_pnl;
        today.dividends = dividends;
        today.tax_credits = tax_credits;
    }
    return days;
}

}  // namespace

Asset::Asset(std::string ticker, std::string exchange, std::string name, std::string currency,
             std::vector<TradeRecord> trades, std::vector<IncomeRecord> dividends, CloseSeries historical_prices)
    : ticker_(std::move(ticker)),
      exchange_(std::move(exchange)),
      name_(std::move(name)),
      currency_(std::move(currency)),
      trades_(std::move(trades)),
      dividends_(std::move(dividends)) {
    // Stable sorts keep the record order within a day, which the event order and lot matching then
    // follow.
    std::stable_sort(trades_.begin(), trades_.end(), [](const TradeRecord& a, const TradeRecord& b) { return a.day < b.day; });
    std::stable_sort(dividends_.begin(), dividends_.end(),
                     [](const IncomeRecord& a, const IncomeRecord& b) { return a.day < b.day; });

    // The summary below reads the last row, so at least one close day is needed.
    if (historical_prices.close.empty())
        throw std::invalid_argument("asset " + ticker_ + "." + exchange_ + " has no closing prices");
    historical_prices_ = DayTable(historical_prices.first_day, historical_prices.close.size());
    historical_prices_.add_column("close", std::move(historical_prices.close));

    // Types other than BUY, SELL and ADJUSTMENT are left out of this count, unlike in the lot
    // matching, which uses each trade's flow.
    double bought = 0.0, sold = 0.0, adjusted = 0.0;
    for (const auto& t : trades_) {
        if (t.type == "BUY")
            bought += t.quantity;
        else if (t.type == "SELL")
            sold += t.quantity;
        else if (t.type == "ADJUSTMENT")
            adjusted += t.quantity;
    }
    holdings_ = bought - sold + adjusted;

    daily_performance_df_ = compute_historical_daily_performance();

    // Safe to subtract one: the table has one row per close day and the check above ensured there
    // is one.
    const std::size_t last = daily_performance_df_.rows() - 1;
    const auto at_last = [&](std::string_view column) { return daily_performance_df_.column(column)[last]; };
    current_cost_basis_ = round_half_even(at_last("cost_basis"), 2);
    current_market_value_ = round_half_even(at_last("market_value"), 2);
    current_unrealised_pnl_ = round_half_even(at_last("unrealised_pnl"), 2);
    total_realised_pnl_ = round_half_even(at_last("realised_pnl"), 2);
    // Summed from the already rounded parts, then rounded again.
    total_pnl_ = round_half_even(total_realised_pnl_ + current_unrealised_pnl_, 2);
    // The reported dividends include tax credits.
    total_dividends_ = round_half_even(at_last("dividends") + at_last("tax_credit"), 2);
    cumulative_total_return_ = round_half_even(at_last("total_return"), 2);
    commitment_ = round_half_even(at_last("commitment"), 2);
}

DayTable Asset::compute_historical_daily_performance() const {
    const std::size_t n = historical_prices_.rows();
    DayTable table(historical_prices_.first_day(), n);
    const auto& close = historical_prices_.column("close");

    std::vector<double> holdings(n, 0.0), commitment(n, 0.0), cost_basis(n, 0.0), realised_pnl(n, 0.0),
        dividends(n, 0.0), tax_credit(n, 0.0), market_value(n, 0.0), unrealised_pnl(n, 0.0), total_return(n, 0.0),
        buy_cost(n, 0.0), eod_returns(n, 0.0), twr(n, 0.0);

    // Without any record the position is empty on every day, priced or not.
    if (!trades_.empty() || !dividends_.empty()) {
        const std::vector<DayState> days = run_events(make_events(trades_, dividends_));
        // Both rows and event days ascend, so one pass with this index matches each row to the
        // latest event day on or before it.
        std::size_t next = 0;  // first event day after the current row
        for (std::size_t r = 0; r < n; ++r) {
            const Day today = table.day(r);
            while (next < days.size() && days[next].day <= today) ++next;
            // Rows before the first event keep all figures at 0.
            if (next > 0) {
                const DayState& s = days[next - 1];
                holdings[r] = s.holdings;
                commitment[r] = s.capital_committed;
                cost_basis[r] = s.cost_basis;
                realised_pnl[r] = s.realised_pnl;
                dividends[r] = s.dividends;
                tax_credit[r] = s.tax_credits;
                // Flows appear only on the event day itself; later rows without events carry no
                // flows.
                if (s.day == today) {
                    buy_cost[r] = s.buy_cost;
                    eod_returns[r] = s.eod_returns;
                }
            }
            // A missing (NaN) close makes market value, unrealised and total return NaN for that
            // row.
            market_value[r] = close[r] * holdings[r];
            unrealised_pnl[r] = market_value[r] - cost_basis[r];
            total_return[r] = realised_pnl[r] + unrealised_pnl[r] + dividends[r] + tax_credit[r];
        }
        twr = chain_twr(market_value, buy_cost, eod_returns);
    }

    // Added in the order of ASSET_DAILY_COLUMNS.
    table.add_column("close", close);
    table.add_column("holdings", std::move(holdings));
    table.add_column("commitment", std::move(commitment));
    table.add_column("cost_basis", std::move(cost_basis));
    table.add_column("realised_pnl", std::move(realised_pnl));
    table.add_column("dividends", std::move(dividends));
    table.add_column("tax_credit", std::move(tax_credit));
    table.add_column("market_value", std::move(market_value));
    table.add_column("unrealised_pnl", std::move(unrealised_pnl));
    table.add_column("total_return", std::move(total_return));
    table.add_column("buy_cost", std::move(buy_cost));
    table.add_column("eod_returns", std::move(eod_returns));
    table.add_column("twr", std::move(twr));
    return table;
}

// Delegates to the free function on the table the constructor kept.
PeriodReport Asset::cumulative_performance(std::string_view code) const {
    return quillbrook::cumulative_performance(daily_performance_df_, code);
}

}  // namespace quillbrook
