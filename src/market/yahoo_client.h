#pragma once
// The market-data client for Yahoo Finance's public JSON API, over libcurl.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "market/market_client.h"

namespace quillbrook {

struct YahooClientOptions {
    // Where the endpoints live. By default the public hosts; QUILLBROOK_MARKET_URL replaces
    // all of them with one base URL (tests point it at a local server).
    std::string chart_base = "https://query1.finance.yahoo.com";
    std::string search_base = "https://query2.finance.yahoo.com";
    std::string cookie_url = "https://fc.yahoo.com/";
    std::string crumb_url = "https://query1.finance.yahoo.com/v1/test/getcrumb";

    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{60'000};
    // Attempts per request when the service answers 429 or 5xx, and the first pause between
    // them (doubled each time, or the service's Retry-After when it gives one, up to the cap).
    int max_attempts = 4;
    std::chrono::milliseconds backoff{1'000};
    std::chrono::milliseconds max_backoff{30'000};
    // Connections used at once for the symbols of one request.
    int max_connections = 4;
    std::string user_agent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/17.4 Safari/605.1.15";

    // All endpoints under one base URL (no trailing slash needed).
    static YahooClientOptions with_base_url(std::string base);
    // The defaults, with QUILLBROOK_MARKET_URL applied when it is set.
    static YahooClientOptions from_environment();
};

class YahooClient final : public MarketDataClient {
public:
    explicit YahooClient(YahooClientOptions options = YahooClientOptions::from_environment());
    ~YahooClient() override;
    YahooClient(const YahooClient&) = delete;
    YahooClient& operator=(const YahooClient&) = delete;

    DailyCloses daily_closes(const std::vector<std::string>& symbols, Day start) override;
    std::vector<SymbolMatch> search(const std::string& query) override;

    const YahooClientOptions& options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillbrook
