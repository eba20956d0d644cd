/*
 * Fetches daily closes and symbol searches from a Yahoo-style HTTP service through libcurl.
 * YahooClient's Impl holds one curl share, so cookies, DNS and TLS sessions are common to all
 * handles, plus a pool of idle handles leased per job. Every request goes through get, which
 * retries rate limiting, server errors and dropped connections with growing pauses. get_authorized
 * appends the session crumb and, on a crumb or cookie complaint, performs the handshake and asks
 * once more. daily_closes spreads the symbols over worker threads and passes the per-symbol series
 * to combine_series.
 */
#include "market/yahoo_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <cctype>
#include <cstdio>

#include <curl/curl.h>
#include <date/date.h>
#include <spdlog/spdlog.h>

#include "market/yahoo_parse.h"

namespace quillbrook {

namespace {

// 64 << 20 = 67,108,864 bytes (64 MiB). Going past it makes on_body refuse the chunk, which curl
// reports as CURLE_WRITE_ERROR and fail_transfer words as an answer that is too large.
constexpr std::size_t MAX_BODY_BYTES = 64u << 20;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// status stays 0 after a failed transfer, because perform reads it only on CURLE_OK. retry_after
// is set only from a numeric Retry-After header.
struct Response {
    long status = 0;
    std::string body;
    std::optional<std::chrono::seconds> retry_after;
};

struct Transfer {
    Response response;
    CURLcode code = CURLE_OK;
    char error[CURL_ERROR_SIZE] = {};
};

// Returning fewer bytes than offered makes curl abort the transfer, so nothing beyond the cap is
// ever stored.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > MAX_BODY_BYTES) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

// curl passes one header line at a time, CRLF included. Only Retry-After is kept, with its name
// matched case-insensitively, and strtol skips the space after the colon. A date form leaves
// nothing parsed, so retry_after stays unset. The full length is returned so the transfer
// continues.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* response = static_cast<Response*>(user);
    const std::size_t n = size * count;
    std::string line(data, n);
    static const std::string name = "retry-after:";
    if (line.size() > name.size()) {
        std::string head = line.substr(0, name.size());
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (head == name) {
            char* end = nullptr;
            const long secs = std::strtol(line.c_str() + name.size(), &end, 10);
            if (end != line.c_str() + name.size() && secs >= 0) response->retry_after = std::chrono::seconds{secs};
        }
    }
    return n;
}

// These curl failures earn another attempt in get; any other failure ends the request at once.
bool transient(CURLcode code) {
    return code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
           code == CURLE_PARTIAL_FILE || code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM;
}

std::string describe(const Transfer& t) {
    return t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(t.code));
}

// Only a 401 naming an invalid crumb or cookie triggers the handshake. Any other 401 goes back to
// the caller as it is.
bool is_session_complaint(const Response& r) {
    return r.status == 401 && (r.body.find("Invalid Crumb") != std::string::npos ||
                               r.body.find("Invalid Cookie") != std::string::npos);
}

// %g drops needless zeros: 2500 ms gives "2.5" and 30000 ms gives "30".
std::string seconds_text(std::chrono::milliseconds ms) {
    const double s = static_cast<double>(ms.count()) / 1000.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

// The function-local static runs curl_global_init once per process, before the first share or
// handle, even when the first calls come from several threads at once.
void ensure_curl_initialised() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

}  // namespace

YahooClientOptions YahooClientOptions::with_base_url(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    YahooClientOptions o;
    o.chart_base = base;
    o.search_base = base;
    o.cookie_url = base + "/";
    o.crumb_url = base + "/v1/test/getcrumb";
    return o;
}

// An unset or empty variable leaves every option at its default.
YahooClientOptions YahooClientOptions::from_environment() {
    const char* base = std::getenv("QUILLBROOK_MARKET_URL");
    if (base && *base) return with_base_url(base);
    return YahooClientOptions{};
}

struct YahooClient::Impl {
    YahooClientOptions opt;
    CURLSH* share = nullptr;
    // One mutex per curl_lock_data kind, indexed by the value curl passes to lock_share and
    // unlock_share.
    std::mutex share_locks[CURL_LOCK_DATA_LAST];

    std::mutex pool_mutex;  // guards `pool`, the idle handles kept for their open connections
    std::vector<Easy> pool;

    std::mutex crumb_mutex;  // guards `crumb` and `crumb_generation`
    std::string crumb;
    // Counts installed crumbs, so a handshake can tell whether another worker installed one after
    // it read the crumb.
    unsigned crumb_generation = 0;

    // Sharing the cookie jar means the session cookie set during one handle's handshake is sent by
    // every other handle. curl calls the lock functions with this Impl as user data.
    explicit Impl(YahooClientOptions o) : opt(std::move(o)) {
        ensure_curl_initialised();
        share = curl_share_init();
        if (!share) throw MarketDataError("could not set up the network client");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Impl() {
        pool.clear();  // handles first: they still point at the share
        curl_share_cleanup(share);
    }

    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock_share(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // NOSIGNAL keeps curl from using signals for timeouts, as multi-threaded use requires. An
    // empty ACCEPT_ENCODING asks for every encoding curl can decode. Redirects are followed at
    // most 5 times and only over http or https. perform sets the callbacks' targets anew for each
    // request.
    Easy make_handle() {
        Easy h(curl_easy_init());
        if (!h) throw MarketDataError("could not set up the network client");
        CURL* c = h.get();
        curl_easy_setopt(c, CURLOPT_SHARE, share);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, opt.user_agent.c_str());
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.request_timeout.count()));
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        return h;
    }

    // A handle for the duration of one job, back to the pool afterwards.
    struct Lease {
        Impl& impl;
        Easy handle;
        // Takes the most recently returned idle handle, or makes a new one outside the pool lock.
        // The destructor returns the handle even when the job threw, so its connection can be
        // reused.
        explicit Lease(Impl& i) : impl(i) {
            {
                std::lock_guard lock(impl.pool_mutex);
                if (!impl.pool.empty()) {
                    handle = std::move(impl.pool.back());
                    impl.pool.pop_back();
                }
            }
            if (!handle) handle = impl.make_handle();
        }
        ~Lease() {
            std::lock_guard lock(impl.pool_mutex);
            impl.pool.push_back(std::move(handle));
        }
        CURL* get() const { return handle.get(); }
    };

    // curl allocates the encoded text, which must be released with curl_free, hence the copy into
    // a std::string.
    std::string escape(CURL* c, const std::string& text) {
        char* e = curl_easy_escape(c, text.c_str(), static_cast<int>(text.size()));
        if (!e) throw MarketDataError("could not encode '" + text + "' for the market-data service");
        std::string out(e);
        curl_free(e);
        return out;
    }

    // The error buffer is unset after the call because it lives in the caller's Transfer, which
    // ends before the handle is used again.
    void perform(CURL* c, const std::string& url, Transfer& t) {
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t.response.body);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t.response);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
        t.code = curl_easy_perform(c);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        if (t.code == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    }

    // Every branch throws a MarketDataError worded for the user: no network, a timeout naming the
    // configured seconds, an oversized answer, a TLS problem, or a dropped connection to be
    // retried later.
    [[noreturn]] void fail_transfer(const Transfer& t) {
        switch (t.code) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
                throw MarketDataError("no network: cannot reach the market-data service (" + describe(t) + ")");
            case CURLE_OPERATION_TIMEDOUT:
                throw MarketDataError("the market-data service did not answer within " +
                                      seconds_text(opt.request_timeout) + " s; check the network connection");
            case CURLE_WRITE_ERROR:
                throw MarketDataError("the market-data service sent an answer that is too large");
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CACERT_BADFILE:
                throw MarketDataError("no secure connection to the market-data service (" + describe(t) + ")");
            default:
                if (transient(t.code))
                    throw MarketDataError("the connection to the market-data service broke off (" + describe(t) +
                                          "), retrying later");
                throw MarketDataError("market-data request failed (" + describe(t) + ")");
        }
    }

    // One GET, repeated with growing pauses while the service is rate limiting, failing on its
    // side, or the connection breaks off.
    Response get(CURL* c, const std::string& url) {
        // pause starts at backoff, doubles after each retry and is capped at max_backoff. A
        // Retry-After value replaces that one wait, also capped. With backoff 1 s, max_backoff 8 s
        // and 5 attempts, four failures wait 1, 2, 4 and 8 s. A max_attempts below 1 still allows
        // one attempt.
        std::chrono::milliseconds pause = opt.backoff;
        const int attempts = std::max(1, opt.max_attempts);
        for (int attempt = 1;; ++attempt) {
            Transfer t;
            perform(c, url, t);
            const bool last = attempt >= attempts;
            if (t.code != CURLE_OK) {
                if (!transient(t.code) || last) fail_transfer(t);
            } else if (t.response.status == 429 || t.response.status >= 500) {
                if (last) {
                    if (t.response.status == 429)
                        throw MarketDataError("rate limited by the market-data service, retrying later");
                    throw MarketDataError("the market-data service is unavailable (HTTP " +
                                          std::to_string(t.response.status) + "), retrying later");
                }
            } else {
                return std::move(t.response);
            }
            auto wait = pause;
            if (t.response.retry_after)
                wait = std::chrono::duration_cast<std::chrono::milliseconds>(*t.response.retry_after);
            wait = std::min(wait, opt.max_backoff);
            spdlog::warn("market data: {} answered {}, attempt {} of {}, trying again in {} ms", url,
                         t.code == CURLE_OK ? "HTTP " + std::to_string(t.response.status) : describe(t), attempt,
                         attempts, wait.count());
            // Sleeps on the calling worker only; other workers keep fetching meanwhile.
            std::this_thread::sleep_for(wait);
            pause = std::min(pause * 2, opt.max_backoff);
        }
    }

    // The cookie-and-crumb handshake, made only after the service asked for it. Concurrent
    // workers may each perform one; the first to finish installs its crumb.
    void refresh_crumb(CURL* c, unsigned seen_generation) {
        get(c, opt.cookie_url);  // sets the session cookie; its status does not matter
        // Trailing whitespace is trimmed. A non-200 status, an empty or over-64-character body, or
        // one containing '<', '{' or a space counts as no crumb handed out.
        Response r = get(c, opt.crumb_url);
        std::string fresh = r.body;
        while (!fresh.empty() && std::isspace(static_cast<unsigned char>(fresh.back()))) fresh.pop_back();
        if (r.status != 200 || fresh.empty() || fresh.size() > 64 || fresh.find_first_of("<{ ") != std::string::npos)
            throw MarketDataError("the market-data service refused access and handed out no session (HTTP " +
                                  std::to_string(r.status) + ")");
        std::lock_guard lock(crumb_mutex);
        // Only the first handshake to finish after seen_generation installs its crumb. E.g. two
        // workers both read generation 3: the first installs and makes it 4, the second drops its
        // own and both use the installed one.
        if (crumb_generation == seen_generation) {
            crumb = std::move(fresh);
            ++crumb_generation;
        }
    }

    // A snapshot of the crumb is appended to a URL that already carries a query. An empty crumb,
    // as before any handshake, leaves the URL unchanged. After a complaint, one handshake and one
    // repeat follow, and a 401 then is final.
    Response get_authorized(CURL* c, const std::string& url) {
        std::string current;
        unsigned generation = 0;
        {
            std::lock_guard lock(crumb_mutex);
            current = crumb;
            generation = crumb_generation;
        }
        auto with_crumb = [&](const std::string& value) {
            return value.empty() ? url : url + "&crumb=" + escape(c, value);
        };
        Response r = get(c, with_crumb(current));
        if (!is_session_complaint(r)) return r;
        refresh_crumb(c, generation);
        {
            std::lock_guard lock(crumb_mutex);
            current = crumb;
        }
        r = get(c, with_crumb(current));
        if (r.status == 401) {
            std::string why = chart_error_description(r.body);
            throw MarketDataError("the market-data service refused access (HTTP 401" +
                                  (why.empty() ? std::string() : ": " + why) + ")");
        }
        return r;
    }

    // The request covers daily bars from period1 to period2 in Unix seconds, with dividend and
    // split events (div%7Csplit encodes div|split). A 404 with an error description means an
    // unknown symbol: it yields an empty series carrying the reason, so one bad symbol does not
    // fail the whole refresh.
    ChartSeries fetch_chart(CURL* c, const std::string& symbol, Day start, std::int64_t period1,
                            std::int64_t period2) {
        const std::string url = opt.chart_base + "/v8/finance/chart/" + escape(c, symbol) +
                                "?period1=" + std::to_string(period1) + "&period2=" + std::to_string(period2) +
                                "&interval=1d&includePrePost=false&events=div%7Csplit";
        Response r = get_authorized(c, url);
        if (r.status == 200) return parse_chart(r.body, symbol, start);
        const std::string why = chart_error_description(r.body);
        if (r.status == 404 && !why.empty()) {
            ChartSeries none;
            none.reason = why;
            return none;
        }
        throw MarketDataError("the market-data service answered HTTP " + std::to_string(r.status) + " for " +
                              symbol + (why.empty() ? std::string() : ": " + why));
    }
};

YahooClient::YahooClient(YahooClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
YahooClient::~YahooClient() = default;

const YahooClientOptions& YahooClient::options() const { return impl_->opt; }

DailyCloses YahooClient::daily_closes(const std::vector<std::string>& symbols, Day start) {
    using namespace std::chrono;
    // A day earlier than asked, since a bar of the start day can open on the previous UTC day
    // (ASX); bars before the start day are dropped when read.
    const std::int64_t period1 = duration_cast<seconds>((start - days{1}).time_since_epoch()).count();
    // One day past now, so the range ends after any bar of the current day.
    const std::int64_t period2 = duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 86400;

    // One slot per symbol, written by index, so results keep the order of `symbols` without
    // locking.
    std::vector<ChartSeries> series(symbols.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;  // guards `first_error`

    // Each worker leases one handle for all its symbols and claims indices from the shared
    // counter. After a failure the others take no new symbols. The first exception is kept and
    // rethrown after every worker has ended.
    auto work = [&] {
        try {
            Impl::Lease lease(*impl_);
            for (;;) {
                if (failed.load()) return;
                const std::size_t i = next.fetch_add(1);
                if (i >= symbols.size()) return;
                series[i] = impl_->fetch_chart(lease.get(), symbols[i], start, period1, period2);
            }
        } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!first_error) first_error = std::current_exception();
            failed.store(true);
        }
    };
    // E.g. 3 symbols with max_connections 8 give 3 threads. One worker, or no symbols at all, runs
    // on the calling thread. The jthreads join as the else block ends, before first_error is read.
    const std::size_t workers =
        std::min<std::size_t>(symbols.size(), static_cast<std::size_t>(std::max(1, impl_->opt.max_connections)));
    if (workers <= 1) {
        work();
    } else {
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work);
    }
    if (first_error) std::rethrow_exception(first_error);

    // An empty column only logs its reason: "no bars" or the service's description. The call fails
    // only when every symbol asked for came back empty.
    bool any = false;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (!series[i].closes.empty()) {
            any = true;
        } else {
            spdlog::warn("market data: no closes for {} since {} ({}); its column stays empty", symbols[i],
                         date::format("%F", start), series[i].has_data ? "no bars" : series[i].reason);
        }
    }
    if (!symbols.empty() && !any)
        throw MarketDataError("the market-data service has no closes for any of the " +
                              std::to_string(symbols.size()) + " symbols asked for");
    return combine_series(symbols, series);
}

// Asks for at most 6 quotes and no news or lists, through the same crumb handling as chart
// requests. Any answer other than 200 throws.
std::vector<SymbolMatch> YahooClient::search(const std::string& query) {
    Impl::Lease lease(*impl_);
    const std::string url = impl_->opt.search_base + "/v1/finance/search?q=" + impl_->escape(lease.get(), query) +
                            "&quotesCount=6&newsCount=0&listsCount=0&enableFuzzyQuery=false";
    Response r = impl_->get_authorized(lease.get(), url);
    if (r.status != 200)
        throw MarketDataError("the market-data service answered HTTP " + std::to_string(r.status) +
                              " to the search for " + query);
    return parse_search(r.body);
}

}  // namespace quillbrook
