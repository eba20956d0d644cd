#include "engine/portfolio_group.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/ledger_flows.h"
#include "engine/twr.h"

namespace quillbrook {

namespace {

struct CashEvent {
    Day date{};
    int kind = 0;  // 0 income, 1 trade: on one date incomes come first
    double cashflow = 0.0;
};

double income_cash(const IncomeRecord& income) {
    // A record without a fee counts a fee of 0.
    const double fees = std::isnan(income.fees) ? 0.0 : income.fees;
    return income.amount - fees;
}

// The group's cash events ordered by (date, kind), each kind in stored order. Ordering each
// kind by date and merging them (incomes first on a tie) gives the order of a stable sort of
// all of them by (date, kind).
std::vector<CashEvent> cash_events(const std::vector<TradeRecord>& trades, const std::vector<IncomeRecord>& incomes,
                                   const Day* until) {
    const auto before = [](const CashEvent& a, const CashEvent& b) { return a.date < b.date; };
    std::vector<CashEvent> bought_sold;
    bought_sold.reserve(trades.size());
    for (const auto& t : trades)
        if (!until || t.day <= *until) bought_sold.push_back({t.day, 1, trade_flow(t).cashflow});
    std::vector<CashEvent> received;
    received.reserve(incomes.size());
    for (const auto& i : incomes)
        if (!until || i.day <= *until) received.push_back({i.day, 0, income_cash(i)});
    if (!std::is_sorted(bought_sold.begin(), bought_sold.end(), before))
        std::stable_sort(bought_sold.begin(), bought_sold.end(), before);
    if (!std::is_sorted(received.begin(), received.end(), before))
        std::stable_sort(received.begin(), received.end(), before);

    std::vector<CashEvent> events(bought_sold.size() + received.size());
    std::merge(received.begin(), received.end(), bought_sold.begin(), bought_sold.end(), events.begin(),
               [](const CashEvent& a, const CashEvent& b) {
                   if (a.date != b.date) return a.date < b.date;
                   return a.kind < b.kind;
               });
    return events;
}

// The balance rule: received cash is spent first; only a shortfall commits new capital.
void apply(const CashEvent& e, double& balance, double& committed) {
    balance += e.cashflow;
    if (balance < 0.0) {
        committed += -balance;
        balance = 0.0;
    }
}

}  // namespace

PortfolioGroup::PortfolioGroup(std::string group_name, std::vector<TradeRecord> trades,
                               std::vector<IncomeRecord> dividends, AssetMap assets)
    : PortfolioGroup(std::move(group_name), std::make_shared<const std::vector<TradeRecord>>(std::move(trades)),
                     std::make_shared<const std::vector<IncomeRecord>>(std::move(dividends)), std::move(assets)) {}

PortfolioGroup::PortfolioGroup(std::string group_name, std::shared_ptr<const std::vector<TradeRecord>> trades,
                               std::shared_ptr<const std::vector<IncomeRecord>> dividends, AssetMap assets)
    : group_name_(std::move(group_name)),
      trades_(std::move(trades)),
      dividends_(std::move(dividends)),
      assets_(std::move(assets)) {
    if (!trades_ || !dividends_) throw std::invalid_argument("group " + group_name_ + ": no records given");
    for (const auto& [symbol, asset] : assets_)
        if (!asset) throw std::invalid_argument("group " + group_name_ + ": no asset given for " + symbol);
    daily_performance_df_ = compute_historical_daily_performance();
}

double PortfolioGroup::compute_total_commitment_on_date(Day day) const {
    double balance = 0.0, committed = 0.0;
    for (const CashEvent& e : cash_events(*trades_, *dividends_, &day)) apply(e, balance, committed);
    return committed;
}

DayTable PortfolioGroup::compute_historical_daily_performance() const {
    if (assets_.empty()) {
        DayTable empty;
        for (auto name : EMPTY_GROUP_COLUMNS) empty.add_column(std::string(name), {});
        return empty;
    }

    // Only the summed columns that survive are added up: close, holdings and the assets'
    // commitments and returns are replaced or dropped below.
    static constexpr std::array<std::string_view, 9> SUMMED{
        "cost_basis", "realised_pnl", "dividends", "tax_credit", "market_value", "unrealised_pnl",
        "total_return", "buy_cost", "eod_returns"};
    const DayTable& first = assets_.begin()->second->daily_performance_df();
    const std::size_t n = first.rows();
    std::array<std::vector<double>, SUMMED.size()> sums;
    for (std::size_t c = 0; c < SUMMED.size(); ++c) sums[c] = first.column(SUMMED[c]);
    for (auto it = std::next(assets_.begin()); it != assets_.end(); ++it) {
        const DayTable& other = it->second->daily_performance_df();
        if (other.rows() != n || (n > 0 && other.first_day() != first.first_day()))
            throw std::invalid_argument("group " + group_name_ + ": asset " + it->first +
                                        " covers other days than the group's first asset");
        for (std::size_t c = 0; c < SUMMED.size(); ++c) {
            const auto& add = other.column(SUMMED[c]);
            auto& sum = sums[c];
            for (std::size_t r = 0; r < n; ++r) sum[r] += add[r];
        }
    }
    const auto summed = [&](std::string_view name) -> std::vector<double>& {
        for (std::size_t c = 0; c < SUMMED.size(); ++c)
            if (SUMMED[c] == name) return sums[c];
        throw std::logic_error("column not summed");
    };

    // One pass over the whole ledger; each row takes the running commitment after the last
    // event on or before its day, exactly as a fresh run up to that day would.
    std::vector<double> commitment(n, 0.0);
    {
        const std::vector<CashEvent> events = cash_events(*trades_, *dividends_, nullptr);
        double balance = 0.0, committed = 0.0;
        std::size_t next = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const Day today = first.day(r);
            while (next < events.size() && events[next].date <= today) apply(events[next++], balance, committed);
            commitment[r] = committed;
        }
    }

    std::vector<double> twr = chain_twr(summed("market_value"), summed("buy_cost"), summed("eod_returns"));

    DayTable table(first.first_day(), n);
    table.add_column("commitment", std::move(commitment));
    for (auto name : {"cost_basis", "realised_pnl", "dividends", "tax_credit", "market_value", "unrealised_pnl",
                      "total_return"})
        table.add_column(name, std::move(summed(name)));
    table.add_column("twr", std::move(twr));

    // A day on which any asset lacks a close shows 0 for the figures that need it.
    for (std::size_t c = 0; c < table.column_count(); ++c)
        for (double& v : table.column_at(c))
            if (std::isnan(v)) v = 0.0;
    return table;
}

PeriodReport PortfolioGroup::cumulative_performance(std::string_view code) const {
    return quillbrook::cumulative_performance(daily_performance_df_, code);
}

}  // namespace quillbrook
