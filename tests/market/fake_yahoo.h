#pragma once
// A stand-in for the market-data service on loopback: recorded answers from
// tests/fixtures/yahoo and synthetic ones, per symbol, with a log of what was asked.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "storage/records.h"

namespace quillbrook::testing {

// One canned reply. The handler copies its headers onto the response, and hang keeps the handler
// parked on released_ until closing_ is set.
struct FakeAnswer {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    bool hang = false;  // never answers (until the server shuts down)
};

// Reads in binary mode, so the bytes, line endings included, reach the body unchanged. A missing
// file throws rather than turning into an empty answer.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A recorded answer: raw files are the body; wrapped files carry status and body.
inline FakeAnswer recorded(const std::string& file) {
    // QUILLBROOK_FIXTURES_DIR must be defined when this is compiled. The text is parsed as JSON
    // even for raw fixtures, so a fixture that is not valid JSON throws here.
    const std::string text = read_text(std::string(QUILLBROOK_FIXTURES_DIR) + "/yahoo/" + file);
    const auto j = nlohmann::json::parse(text);
    // With no top-level "response" key, the file text itself becomes a 200 body, exactly as
    // written rather than re-serialised.
    if (!j.contains("response")) return FakeAnswer{200, text, {}, false};
    const auto& r = j["response"];
    FakeAnswer a;
    a.status = r.value("status", 200);
    // Body sources are tried in order. bodyJson is re-serialised with dump(), body must be a JSON
    // string, and bodyText defaults to empty. The resulting answer carries no headers.
    if (r.contains("bodyJson"))
        a.body = r["bodyJson"].dump();
    else if (r.contains("body"))
        a.body = r["body"].get<std::string>();
    else
        a.body = r.value("bodyText", "");
    return a;
}

// The instant of a local wall-clock time on an exchange.
inline std::int64_t stamp(Day day, int hour, int minute, const std::string& zone) {
    using namespace std::chrono;
    // Day counts as midnight of its date. Adding the hour and minute gives a zone-less local time,
    // for example 2024-01-05 plus 16h.
    const date::local_seconds local{duration_cast<seconds>(day.time_since_epoch() + hours{hour} + minutes{minute})};
    // to_sys applies the zone's offset for that date, so 16:00 in America/New_York in January
    // becomes 21:00 UTC. locate_zone throws on an unknown name, and to_sys throws on a local time
    // that is skipped or repeated by a clock change.
    const auto sys = date::locate_zone(zone)->to_sys(local);
    return duration_cast<seconds>(sys.time_since_epoch()).count();
}

// One daily point. time is in epoch seconds, and an empty close is written as a JSON null.
struct Bar {
    std::int64_t time;
    std::optional<double> close;
};

// A daily chart answer in the service's layout.
inline FakeAnswer chart_answer(const std::string& symbol, const std::string& zone, const std::vector<Bar>& bars,
                               int price_hint = 2, std::optional<std::int64_t> market_time = std::nullopt) {
    // Timestamps and closes are parallel arrays, one entry per bar in the order given.
    nlohmann::json stamps = nlohmann::json::array(), closes = nlohmann::json::array();
    for (const auto& b : bars) {
        stamps.push_back(b.time);
        closes.push_back(b.close ? nlohmann::json(*b.close) : nlohmann::json(nullptr));
    }
    // regularMarketTime defaults to the last bar's time, or to 0 when there are no bars. gmtoffset
    // is always written as 0.
    nlohmann::json meta = {{"currency", "USD"},     {"symbol", symbol},         {"exchangeTimezoneName", zone},
                           {"gmtoffset", 0},        {"priceHint", price_hint},  {"dataGranularity", "1d"},
                           {"regularMarketTime", market_time.value_or(bars.empty() ? 0 : bars.back().time)}};
    // The same closes array is also served as the opens, and volume is left empty.
    nlohmann::json quote = {{"close", closes}, {"open", closes}, {"volume", nlohmann::json::array()}};
    nlohmann::json result = {{"meta", meta}, {"timestamp", stamps}, {"indicators", {{"quote", {quote}}}}};
    // A null "error" next to a one-element "result" is the success shape.
    nlohmann::json body = {{"chart", {{"result", {result}}, {"error", nullptr}}}};
    return FakeAnswer{200, body.dump(), {}, false};
}

// Bars at 16:00 local time on each given day, with the given closes.
inline FakeAnswer daily_answer(const std::string& symbol, const std::string& zone,
                               const std::vector<std::pair<Day, std::optional<double>>>& days, int price_hint = 2) {
    std::vector<Bar> bars;
    // Each day is stamped at 16:00 in the exchange's own zone, so the UTC second differs across
    // zones for the same date.
    for (const auto& [d, c] : days) bars.push_back({stamp(d, 16, 0, zone), c});
    return chart_answer(symbol, zone, bars, price_hint);
}

// Also used as the default reply to any chart symbol that has no registered answers.
inline FakeAnswer delisted_answer() {
    return FakeAnswer{404,
                      R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})",
                      {}, false};
}

// params is a multimap, so repeated query parameters are all kept. user_agent and cookie are empty
// strings when the header is absent.
struct LoggedRequest {
    std::string path;
    std::multimap<std::string, std::string> params;
    std::string user_agent;
    std::string cookie;
};

class FakeYahoo {
public:
    // Routes are registered before binding. The chart pattern captures the symbol segment, which
    // becomes the "chart:<symbol>" queue key; search is keyed on its q parameter.
    FakeYahoo() {
        server_.Get(R"(/v8/finance/chart/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, "chart:" + req.matches[1].str());
        });
        server_.Get("/v1/finance/search", [this](const httplib::Request& req, httplib::Response& res) {
            answer(req, res, "search:" + req.get_param_value("q"));
        });
        // First half of the handshake: any request to the root gets the session cookie, even
        // though the status is 404.
        server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            log(req);
            res.set_header("Set-Cookie", "A3=session-cookie; Path=/");
            res.status = 404;
        });
        server_.Get("/v1/test/getcrumb", [this](const httplib::Request& req, httplib::Response& res) {
            log(req);
            // The crumb is handed out only when the Cookie header contains the session cookie from
            // the root route. Otherwise the reply is 401 with no body.
            if (req.get_header_value("Cookie").find("A3=session-cookie") == std::string::npos) {
                res.status = 401;
                return;
            }
            res.set_content(crumb_value, "text/plain");
        });
        // Binding to any free port on loopback lets several servers coexist. listen_after_bind
        // then runs the accept loop on its own thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // After starting the thread, the constructor spins until is_running() is true, so a
        // request sent right after construction is not refused.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }

    ~FakeYahoo() {
        {
            // closing_ is set under the lock before notify_all, so a handler's wait predicate
            // cannot miss it. Parked handlers return before stop() and join() wait for the
            // listener thread.
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answers for one chart symbol, one per request; the last one repeats.
    void chart(const std::string& symbol, std::vector<FakeAnswer> answers) {
        std::lock_guard lock(mutex_);
        // Replaces any queue already registered for the symbol, including one that is partly
        // consumed.
        answers_["chart:" + symbol] = std::move(answers);
    }
    // A single answer becomes a one-element queue and so repeats for every request.
    void chart(const std::string& symbol, FakeAnswer answer) { chart(symbol, std::vector<FakeAnswer>{std::move(answer)}); }
    void search(const std::string& query, FakeAnswer answer) {
        std::lock_guard lock(mutex_);
        answers_["search:" + query] = {std::move(answer)};
    }
    // Charts and searches answer 401 "Invalid Crumb" unless they carry the crumb that the
    // handshake hands out.
    void require_crumb() {
        std::lock_guard lock(mutex_);
        crumb_required_ = true;
    }

    std::vector<LoggedRequest> requests() const {
        // Returns a copy taken under the lock, so callers can read it while handlers keep
        // appending.
        std::lock_guard lock(mutex_);
        return log_;
    }
    int count(const std::string& path) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        // Compares against the request path alone; the query string is not part of it.
        for (const auto& r : log_) n += r.path == path;
        return n;
    }
    // The most requests that were being answered at one time.
    int peak_concurrency() const {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    // Each chart answer waits this long first (to let concurrent requests overlap).
    void set_chart_delay(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        delay_ = d;
    }

    // The value /v1/test/getcrumb hands out, and the value answer() compares with the crumb query
    // parameter when a crumb is required.
    const std::string crumb_value = "Fk3.crumb/9";

private:
    void log(const httplib::Request& req) {
        // Called from handler threads, so the append happens under the mutex.
        std::lock_guard lock(mutex_);
        LoggedRequest r;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        r.user_agent = req.get_header_value("User-Agent");
        r.cookie = req.get_header_value("Cookie");
        log_.push_back(std::move(r));
    }

    // Logs first, so even rejected requests are counted. Then, under one lock, it counts itself
    // active, records the peak, snapshots delay_ and picks an answer.
    void answer(const httplib::Request& req, httplib::Response& res, const std::string& key) {
        log(req);
        FakeAnswer a;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex_);
            ++active_;
            peak_ = std::max(peak_, active_);
            delay = delay_;
            // The crumb check comes before the queue lookup, so a rejected request does not
            // consume a queued answer.
            if (crumb_required_ && req.get_param_value("crumb") != crumb_value) {
                a.status = 401;
                a.body = R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Crumb"}}})";
            } else {
                auto it = answers_.find(key);
                if (it == answers_.end()) {
                    // Unregistered keys fall back by prefix: charts get the delisted 404, and
                    // searches get a 200 with an empty quotes list.
                    a = key.rfind("chart:", 0) == 0 ? delisted_answer() : FakeAnswer{200, R"({"quotes":[]})", {}, false};
                } else {
                    auto& queue = it->second;
                    // The front is copied and only removed while more than one entry remains. A
                    // queue of {429, ok} therefore answers 429, then ok for the second and every
                    // later request.
                    a = queue.front();
                    if (queue.size() > 1) queue.erase(queue.begin());
                }
            }
        }
        if (a.hang || delay.count() > 0) {
            // Waiting on released_ drops the mutex, so other handlers can run and overlap
            // meanwhile. A hang waits with no limit; a delay ends at its timeout or as soon as
            // closing_ is set.
            std::unique_lock lock(mutex_);
            if (a.hang)
                released_.wait(lock, [&] { return closing_; });
            else
                released_.wait_for(lock, delay, [&] { return closing_; });
        }
        // Content type is always JSON, including for 401 and hanging replies.
        res.status = a.status;
        for (const auto& [k, v] : a.headers) res.set_header(k, v);
        res.set_content(a.body, "application/json;charset=utf-8");
        std::lock_guard lock(mutex_);
        // active_ drops only after the response is filled, so delayed requests that overlap raise
        // peak_.
        --active_;
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool closing_ = false;
    bool crumb_required_ = false;
    // Keyed "chart:<symbol>" or "search:<query>". Each vector is a queue whose last entry repeats.
    std::map<std::string, std::vector<FakeAnswer>> answers_;
    std::vector<LoggedRequest> log_;
    // active_ counts the answer() calls in progress; peak_ is the highest value active_ has
    // reached.
    int active_ = 0;
    int peak_ = 0;
    // Read by every answer() call, so it delays searches as well as charts.
    std::chrono::milliseconds delay_{0};
};

}  // namespace quillbrook::testing
