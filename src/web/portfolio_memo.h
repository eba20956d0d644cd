#pragma once
// Page values that depend only on one built portfolio (which never changes) and the base
// currency, kept for that portfolio so that repeated and concurrent requests share one
// computation. A new portfolio or another base currency starts afresh. The ledger rows of the
// holding page are not kept: the ledger can change while the portfolio stays.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "web/portfolio_holder.h"

namespace quillbrook {

template <typename Value>
class PortfolioMemo {
public:
    // The value stored under `key` for this portfolio and base currency, or `compute()` (run
    // without the lock; two first requests may both compute, and the later store wins).
    std::shared_ptr<const Value> get(const PortfolioPtr& portfolio, const std::string& base_currency,
                                     const std::string& key, const std::function<Value()>& compute) {
        {
            std::lock_guard lock(mutex_);
            if (same_owner(portfolio) && base_currency_ == base_currency) {
                if (auto it = values_.find(key); it != values_.end()) return it->second;
            }
        }
        auto value = std::make_shared<const Value>(compute());
        std::lock_guard lock(mutex_);
        if (!same_owner(portfolio) || base_currency_ != base_currency) {
            owner_ = portfolio;
            base_currency_ = base_currency;
            values_.clear();
        }
        values_[key] = value;
        return value;
    }

private:
    bool same_owner(const PortfolioPtr& p) const { return !owner_.owner_before(p) && !p.owner_before(owner_) && !owner_.expired(); }

    std::mutex mutex_;
    std::weak_ptr<const Portfolio> owner_;
    std::string base_currency_;
    std::map<std::string, std::shared_ptr<const Value>> values_;
};

}  // namespace quillbrook
