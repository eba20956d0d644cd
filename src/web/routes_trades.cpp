// The trade pages: list and search, add, edit, delete, CSV download and upload.
#include <algorithm>
#include <mutex>

#include "storage/csv.h"
#include "storage/db.h"
#include "storage/views.h"
#include "web/ledger_pages.h"
#include "web/ledger_upload.h"
#include "web/routes.h"

namespace quillbrook {

namespace {

// Names of the inputs posted_values copies back from the request when a submitted form is shown
// again with its mistakes, so the user's typing is kept.
const std::vector<std::string> TRADE_FORM_FIELDS = {"date", "type",     "ticker", "exchange", "currency",
                                                    "fx",   "quantity", "price",  "fees",     "note"};

// The reference tables every trade page receives.
nlohmann::json reference_values() {
    // The two lists feed the select inputs, and code_table_json converts the name and icon tables;
    // the trades list drops the two lists and keeps only the tables.
    return {{"currencies", SUPPORTED_CURRENCIES},
            {"exchanges", SUPPORTED_EXCHANGES},
            {"exchange_names", code_table_json(EXCHANGE_NAMES)},
            {"currency_icons", code_table_json(CURRENCY_ICONS)}};
}

// The form's inputs filled from a stored trade.
nlohmann::json form_from(const TradeView& t) {
    // Numbers go through input_number for the form's inputs; an unset FX rate becomes an empty
    // string, so its input shows blank rather than a zero.
    return {{"date", t.date},
            {"type", t.type},
            {"ticker", t.ticker},
            {"exchange", t.exchange},
            {"currency", t.currency},
            {"fx", t.fx ? input_number(*t.fx) : ""},
            {"quantity", input_number(t.quantity)},
            {"price", input_number(t.price)},
            {"fees", input_number(t.fees)},
            {"note", t.note}};
}

// Adds what the form template places: option lists with the chosen values marked, the
// mistakes found, and the values typed.
void add_form_values(nlohmann::json& values, const nlohmann::json& form, const FormReader* reader) {
    values["form"] = form;
    values["currency_options"] = currency_options(form.value("currency", ""));
    values["exchange_options"] = exchange_options(form.value("exchange", ""));
    values["type_options"] = type_options(form.value("type", "BUY"));
    // Without a reader (a form shown by GET) there are no errors, has_errors is false and invalid
    // is an empty object, so the template draws a clean form.
    values["errors"] = reader ? reader->errors() : nlohmann::json::array();
    values["has_errors"] = reader && !reader->ok();
    values["invalid"] = reader ? reader->invalid_fields() : nlohmann::json::object();
}

// Reads the trade form into `row`; typing mistakes are noted in `f`. A missing required field
// throws (status 400) before anything is stored.
void read_trade_form(FormReader& f, TradeView& row) {
    row.date = f.day("date", "Date");

    // Trimmed and upper-cased before the checks, so " cba " is stored as "CBA"; a code with an
    // exchange suffix such as "CBA.AX" is refused because the exchange is chosen separately.
    row.ticker = to_upper_ascii(trim_blanks(f.text("ticker")));
    if (row.ticker.empty())
        f.problem("ticker", "Ticker is empty: enter the share's code, such as CBA or AAPL.");
    else if (row.ticker.find('.') != std::string::npos)
        f.problem("ticker", "Ticker must not contain a dot: enter the code alone (CBA, not CBA.AX) and choose the "
                            "exchange below.");

    row.exchange = f.text("exchange");
    if (std::find(SUPPORTED_EXCHANGES.begin(), SUPPORTED_EXCHANGES.end(), row.exchange) == SUPPORTED_EXCHANGES.end())
        f.problem("exchange", "Exchange must be one of the exchanges in the list.");
    row.currency = f.text("currency");
    if (!is_supported_currency(row.currency)) f.problem("currency", "Currency must be one of AUD, CAD, TWD or USD.");

    row.fx = f.optional_number("fx", "FX rate");
    // An empty FX input gives nullopt and is accepted; only a given value of 0 or below is a
    // mistake.
    if (row.fx && *row.fx <= 0) f.problem("fx", "FX rate must be more than 0, or left empty.");

    row.type = f.text("type");
    // Kept so the quantity check below runs only for a known type, which avoids a second message
    // on a form whose type is already wrong.
    const bool known_type = std::find(TRADE_TYPES.begin(), TRADE_TYPES.end(), row.type) != TRADE_TYPES.end();
    if (!known_type) f.problem("type", "Type must be Buy, Sell or Adjustment.");

    // Counting mistakes before reading quantity shows whether reading it added one (a non-number,
    // say); in that case the sign check is skipped, so the field gets one message only.
    const std::size_t mistakes_before = f.problem_count();
    row.quantity = f.number("quantity", "Quantity");
    // For example, SELL with quantity 0 gets "Quantity of a sell must be more than 0", while
    // ADJUSTMENT with -5 passes.
    if (f.problem_count() == mistakes_before && known_type && row.type != "ADJUSTMENT" && row.quantity <= 0)
        f.problem("quantity", "Quantity of a " + to_lower_ascii(row.type) +
                                  " must be more than 0 (only an adjustment may be negative).");

    row.price = f.number("price", "Price");
    if (row.price < 0) f.problem("price", "Price must not be negative.");
    row.fees = f.number("fees", "Fees");
    if (row.fees < 0) f.problem("fees", "Fees must not be negative.");
    row.note = f.trimmed("note");
}

}  // namespace

void register_trade_routes(WebApp& app) {
    app.get("/trades", "trades", [](Request& req) {
        // The keyword drives the search; the keyword shown on the page is read again from the raw
        // argument and repaired for display.
        const std::string keyword = keyword_of(req);
        // The whole ledger: view stays unfiltered for the total count and the empty-ledger flag,
        // while records becomes the searched and sorted list.
        const std::vector<TradeView> view = _read_trades();
        std::vector<nlohmann::ordered_json> records;
        for (const auto& t : view) records.push_back(to_json(t));
        records = search_and_sort(std::move(records), keyword);

        nlohmann::json rows = nlohmann::json::array();
        for (const auto& r : records) {
            const std::string exchange = r["exchange"].get<std::string>();
            const std::string currency = r["currency"].get<std::string>();
            const std::string type = r["type"].get<std::string>();
            const double quantity = r["quantity"].get<double>();
            const double price = r["price"].get<double>();
            const std::int64_t id = r["id"].get<std::int64_t>();
            // value_text is quantity times price with fees left out, so 10 at 25.5 gives a value
            // of 255. quantity_text uses 0 decimals, price and fees use 2, and a null fx gives an
            // empty text.
            rows.push_back({{"id", id},
                            {"date", r["date"]},
                            {"date_display", r["date_display"]},
                            {"ticker", r["ticker"]},
                            {"exchange", exchange},
                            {"exchange_name", lookup(EXCHANGE_NAMES, exchange)},
                            {"exchange_icon", lookup(EXCHANGE_ICONS, exchange)},
                            {"currency", currency},
                            {"currency_icon", lookup(CURRENCY_ICONS, currency)},
                            {"type", type},
                            {"type_class", to_lower_ascii(type)},
                            {"quantity_text", display_number(quantity, 0)},
                            {"price_text", display_number(price, 2)},
                            {"fees_text", display_number(r["fees"].get<double>(), 2)},
                            {"value_text", display_money(quantity * price)},
                            {"fx_text", r["fx"].is_null() ? "" : display_number(r["fx"].get<double>(), 0)},
                            {"note", r["note"]},
                            {"edit_url", req.url_for("edit_trade", {{"trade_id", std::to_string(id)}})},
                            {"delete_url", req.url_for("delete_trade_route", {{"trade_id", std::to_string(id)}})}});
        }

        // The list page needs only the name and icon tables, so the two option lists are dropped.
        nlohmann::json values = reference_values();
        values.erase("currencies");
        values.erase("exchanges");
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& r : records) listed.push_back(nlohmann::json(r));
        values["trades"] = listed;
        values["rows"] = rows;
        values["has_rows"] = !rows.empty();
        values["keyword"] = utf8_repaired(trim_blanks(req.arg("keyword").value_or("")));
        values["searching"] = !keyword.empty();
        // Taken from the full ledger, unlike has_rows, so the template can tell an empty ledger
        // from a search that matched nothing.
        values["ledger_empty"] = view.empty();
        values["shown_count"] = rows.size();
        values["total_count"] = view.size();
        values["one_shown"] = rows.size() == 1;
        return req.render("trades.html", values);
    });

    app.route({"GET", "POST"}, "/addtrade", "add_trade", [](Request& req) {
        nlohmann::json values = reference_values();
        if (req.method != "POST") {
            // A fresh form: BUY, the first supported exchange and that exchange's currency from
            // EXCHANGE_CURRENCIES, with no reader, so no errors show.
            add_form_values(values, {{"type", "BUY"}, {"exchange", SUPPORTED_EXCHANGES.front()},
                                     {"currency", lookup(EXCHANGE_CURRENCIES, SUPPORTED_EXCHANGES.front())}},
                            nullptr);
            return req.render("add_trade.html", values);
        }

        FormReader f(req);
        TradeView trade;
        read_trade_form(f, trade);
        // Any noted mistake redraws the form with what was posted and status 400; nothing is
        // stored.
        if (!f.ok()) {
            add_form_values(values, posted_values(req, TRADE_FORM_FIELDS), &f);
            return req.render("add_trade.html", values, 400);
        }
        {
            // The read, append and write happen under trades_change_mutex, so a concurrent add,
            // edit, delete or upload cannot overwrite this change with an older copy.
            std::lock_guard lock(trades_change_mutex());
            std::vector<TradeView> view = _read_trades();
            view.push_back(std::move(trade));
            _write_trades(view);
        }
        start_refresh_after_change();
        req.flash("Trade added successfully.", "success");
        return redirect(req.url_for("trades"));
    });

    // One handler serves two routes: edit_trade shows the form on GET and saves on POST, and
    // update_trade (the form's action) only saves.
    Handler edit = [](Request& req) {
        const std::int64_t id = req.int_param("trade_id");
        // The lock is held from the read to the write, so the found trade and the saved ledger
        // come from the same copy; the 404 throw releases it through unique_lock.
        std::unique_lock lock(trades_change_mutex());
        std::vector<TradeView> view = _read_trades();
        auto it = std::find_if(view.begin(), view.end(), [&](const TradeView& t) { return t.id == id; });
        if (it == view.end()) throw HttpError(404, "No trade has this id");

        nlohmann::json values = reference_values();
        values["trade"] = nlohmann::json(to_json(*it));
        values["action"] = req.url_for("update_trade", {{"trade_id", std::to_string(id)}});
        if (req.method != "POST") {
            // Rendering needs no lock, because it points into view, which is this call's own copy
            // of the ledger.
            lock.unlock();
            add_form_values(values, form_from(*it), nullptr);
            return req.render("edit_trade.html", values);
        }

        FormReader f(req);
        TradeView changed;
        read_trade_form(f, changed);
        if (!f.ok()) {
            lock.unlock();
            add_form_values(values, posted_values(req, TRADE_FORM_FIELDS), &f);
            return req.render("edit_trade.html", values, 400);
        }
        // The stored id is carried over, so the edited trade replaces the old one at the same
        // place in the list.
        changed.id = it->id;
        *it = std::move(changed);
        _write_trades(view);
        lock.unlock();
        start_refresh_after_change();
        req.flash("Trade updated successfully.", "success");
        return redirect(req.url_for("trades"));
    };
    app.route({"GET", "POST"}, "/trades/edit/<int:trade_id>", "edit_trade", edit);
    app.post("/trades/update/<int:trade_id>", "update_trade", edit);

    app.post("/trades/delete/<int:trade_id>", "delete_trade_route", [](Request& req) {
        const std::int64_t id = req.int_param("trade_id");
        {
            std::lock_guard lock(trades_change_mutex());
            std::vector<TradeView> view = _read_trades();
            // An id that is not in the ledger removes nothing; the ledger is still written and the
            // same message is shown.
            std::erase_if(view, [&](const TradeView& t) { return t.id == id; });
            _write_trades(view);
        }
        start_refresh_after_change();
        req.flash("Trade deleted.", "success");
        return redirect(req.url_for("trades"));
    });

    app.get("/downloadtrades", "download_trades", [](Request& req) {
        // Always the whole ledger, whatever the list page's search; it is read without the change
        // mutex.
        return csv_download(req, write_csv(trades_table(_read_trades())), "trades.csv");
    });

    app.post("/uploadtrades", "upload_trades", [](Request& req) {
        const UploadedFile* file = req.file("file");
        // A missing file part, or a name that is not a CSV name, stops here with a message, and
        // the ledger is untouched.
        if (!file || !is_csv_file_name(file->filename)) {
            req.flash("Please upload a valid CSV file.", "error");
            return redirect(req.url_for("trades"));
        }
        PreparedUpload upload = prepare_upload(file->content, LedgerFile::trades);
        // Any error found while preparing the whole file shows the error page listing them all,
        // and nothing is written.
        if (!upload.errors.empty()) {
            return req.render("upload_error.html", {{"filename", utf8_repaired(file->filename)},
                                                    {"file_type", "Trades"},
                                                    {"errors", upload.errors},
                                                    {"back_url", "/trades"},
                                                    {"required_columns", "date, ticker, exchange, currency, type, "
                                                                         "quantity, price, fees"},
                                                    {"optional_columns", "fx, note"}});
        }
        {
            std::lock_guard lock(trades_change_mutex());
            write_trades(upload.rows);
        }
        start_refresh_after_change();
        req.flash("Trades CSV uploaded successfully.", "success");
        return redirect(req.url_for("trades"));
    });
}

}  // namespace quillbrook
