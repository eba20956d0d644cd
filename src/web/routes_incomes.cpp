// The income pages: list and search, add (with an optional reinvestment purchase), edit,
// delete, CSV download and upload.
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

// The names of the income form's inputs, used to give the posted text back to the form when the
// checks fail.
const std::vector<std::string> INCOME_FORM_FIELDS = {"holding", "date", "fx", "amount", "imputation", "fees", "note"};
// The reinvestment inputs, given back separately under values["drp"].
const std::vector<std::string> DRP_FORM_FIELDS = {"drp_date", "drp_fx", "drp_quantity", "drp_price", "drp_fees"};

nlohmann::json reference_values(const std::vector<HoldingChoice>& holdings) {
    nlohmann::json list = nlohmann::json::array();
    // Each holding choice becomes a three-element array of its first three entries.
    for (const auto& h : holdings) list.push_back({h[0], h[1], h[2]});
    return {{"holdings", list},
            {"exchange_names", code_table_json(EXCHANGE_NAMES)},
            {"currency_icons", code_table_json(CURRENCY_ICONS)}};
}

// Turns a stored income into form text for the edit page. A missing fx becomes an empty field, and
// the tax credit is shown in the "imputation" input that read_income_form reads back into
// tax_credit.
nlohmann::json form_from(const IncomeView& i) {
    return {{"holding", holding_value({i.ticker, i.exchange, i.currency})},
            {"date", i.date},
            {"fx", i.fx ? input_number(*i.fx) : ""},
            {"amount", input_number(i.amount)},
            {"imputation", input_number(i.imputation())},
            {"fees", input_number(i.fees)},
            {"note", i.note}};
}

void add_form_values(nlohmann::json& values, const std::vector<HoldingChoice>& holdings, const nlohmann::json& form,
                     const FormReader* reader) {
    // With no reader, as on a first display, there are no errors and the invalid-fields map is an
    // empty object.
    values["form"] = form;
    values["holding_options"] = holding_options(holdings, form.value("holding", ""));
    values["has_holdings"] = !values["holding_options"].empty();
    values["errors"] = reader ? reader->errors() : nlohmann::json::array();
    values["has_errors"] = reader && !reader->ok();
    values["invalid"] = reader ? reader->invalid_fields() : nlohmann::json::object();
}

// Reads the income form into `row`; typing mistakes are noted in `f`. A missing required
// field throws (status 400) before anything is stored.
void read_income_form(FormReader& f, IncomeView& row) {
    const std::string holding = f.text("holding");
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits on '|': "ABC|ASX|AUD" gives three parts, "ABC|ASX" gives two and so fails the check
    // below, and an empty value gives one empty part.
    for (;;) {
        const auto bar = holding.find('|', start);
        parts.push_back(holding.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    // The exchange and currency of a holding come from the lists; the ticker may be one that no
    // trade holds any more (an income kept while its trades were changed).
    if (parts.size() != 3 || trim_blanks(parts[0]).empty() ||
        std::find(SUPPORTED_EXCHANGES.begin(), SUPPORTED_EXCHANGES.end(), parts[1]) == SUPPORTED_EXCHANGES.end() ||
        !is_supported_currency(parts[2])) {
        f.problem("holding", "Holding must be one of the holdings in the list.");
    } else {
        // The ticker is trimmed and upper-cased, so " abc " is stored as "ABC"; the exchange and
        // currency are kept exactly as posted.
        row.ticker = to_upper_ascii(trim_blanks(parts[0]));
        row.exchange = parts[1];
        row.currency = parts[2];
    }
    row.date = f.day("date", "Date");
    row.fx = f.optional_number("fx", "FX rate");
    // Zero is refused as well as negative values; an empty fx stays unset.
    if (row.fx && *row.fx <= 0) f.problem("fx", "FX rate must be more than 0, or left empty.");
    row.amount = f.number("amount", "Amount");
    row.tax_credit = f.number("imputation", "Tax credit");
    // Tax credit and fees must not be negative, while the amount is not checked for sign here.
    if (row.tax_credit < 0) f.problem("imputation", "Tax credit must not be negative.");
    row.fees = f.number("fees", "Fees");
    if (row.fees < 0) f.problem("fees", "Fees must not be negative.");
    row.note = f.trimmed("note");
}

// The reinvestment purchase of an income, read from the add form's reinvestment fields.
TradeView read_purchase(FormReader& f, const Request& req, const IncomeView& income) {
    TradeView p;
    // A blank reinvestment date falls back to the income's own date.
    p.date = f.optional_day("drp_date", "Reinvestment date").value_or(income.date);
    // The purchase always takes the income's ticker, exchange and currency and is always a BUY
    // with the note "DRP".
    p.ticker = income.ticker;
    p.exchange = income.exchange;
    p.currency = income.currency;
    p.fx = f.optional_number("drp_fx", "Reinvestment FX rate");
    if (p.fx && *p.fx <= 0) f.problem("drp_fx", "Reinvestment FX rate must be more than 0, or left empty.");
    p.type = "BUY";
    const std::size_t before = f.problem_count();
    p.quantity = f.number("drp_quantity", "Shares bought");
    // The size check runs only when the quantity parsed without a new problem, so "abc" gets one
    // message about its form and "0" gets one about its size.
    if (f.problem_count() == before && p.quantity <= 0)
        f.problem("drp_quantity", "Shares bought must be more than 0.");
    p.price = f.number("drp_price", "Price per share");
    if (p.price < 0) f.problem("drp_price", "Price per share must not be negative.");
    // Absent or left blank: no fees were charged.
    if (trim_blanks(req.form_value("drp_fees").value_or("")).empty())
        p.fees = 0.0;
    else
        p.fees = f.number("drp_fees", "Reinvestment fees");
    // A blank fees field was set to 0 above, so this check passes for it.
    if (p.fees < 0) f.problem("drp_fees", "Reinvestment fees must not be negative.");
    p.note = "DRP";
    return p;
}

}  // namespace

void register_income_routes(WebApp& app) {
    app.get("/incomes", "incomes", [](Request& req) {
        const std::string keyword = keyword_of(req);
        // Every income is read and turned into a JSON record; search_and_sort then filters and
        // orders the records by the keyword, and the rows are built from its result.
        const std::vector<IncomeView> view = _read_incomes();
        std::vector<nlohmann::ordered_json> records;
        for (const auto& i : view) records.push_back(to_json(i));
        records = search_and_sort(std::move(records), keyword);

        nlohmann::json rows = nlohmann::json::array();
        for (const auto& r : records) {
            const std::string exchange = r["exchange"].get<std::string>();
            const std::string currency = r["currency"].get<std::string>();
            const std::int64_t id = r["id"].get<std::int64_t>();
            const double amount = r["amount"].get<double>();
            const double fees = r["fees"].get<double>();
            rows.push_back({{"id", id},
                            {"date", r["date"]},
                            {"date_display", r["date_display"]},
                            {"ticker", r["ticker"]},
                            {"exchange", exchange},
                            {"exchange_name", lookup(EXCHANGE_NAMES, exchange)},
                            {"exchange_icon", lookup(EXCHANGE_ICONS, exchange)},
                            {"currency", currency},
                            {"currency_icon", lookup(CURRENCY_ICONS, currency)},
                            {"amount_text", display_number(amount, 2)},
                            {"imputation_text", display_number(r["imputation"].get<double>(), 2)},
                            {"fees_text", display_number(fees, 2)},
                            {"net_text", display_money(amount - fees)},
                            {"fx_text", r["fx"].is_null() ? "" : display_number(r["fx"].get<double>(), 0)},
                            {"note", r["note"]},
                            {"edit_url", req.url_for("edit_income", {{"income_id", std::to_string(id)}})},
                            {"delete_url", req.url_for("delete_income_route", {{"income_id", std::to_string(id)}})}});
        }

        nlohmann::json values = {{"exchange_names", code_table_json(EXCHANGE_NAMES)},
                                 {"currency_icons", code_table_json(CURRENCY_ICONS)}};
        nlohmann::json listed = nlohmann::json::array();
        // The full records are kept under "incomes" next to the display rows.
        for (const auto& r : records) listed.push_back(nlohmann::json(r));
        values["incomes"] = listed;
        values["rows"] = rows;
        values["has_rows"] = !rows.empty();
        // The search box shows the trimmed, UTF-8-repaired argument, while the filtering above
        // used keyword_of.
        values["keyword"] = utf8_repaired(trim_blanks(req.arg("keyword").value_or("")));
        values["searching"] = !keyword.empty();
        // ledger_empty tells an empty ledger apart from a search that matched nothing, and the two
        // counts give shown against total.
        values["ledger_empty"] = view.empty();
        values["shown_count"] = rows.size();
        values["total_count"] = view.size();
        values["one_shown"] = rows.size() == 1;
        return req.render("incomes.html", values);
    });

    app.route({"GET", "POST"}, "/addincome", "add_income", [](Request& req) {
        if (req.method != "POST") {
            const auto holdings = _get_holdings_list();
            nlohmann::json values = reference_values(holdings);
            // A first display starts with tax credit and fees at "0" and reinvestment fees at "0".
            add_form_values(values, holdings, {{"imputation", "0"}, {"fees", "0"}}, nullptr);
            values["drp"] = {{"drp_fees", "0"}};
            return req.render("add_income.html", values);
        }

        // Every field of the income and of its purchase is checked before anything is stored.
        FormReader f(req);
        IncomeView income;
        read_income_form(f, income);
        // Any value for add_drp, even an empty one, asks for the purchase.
        const bool reinvested = req.form_value("add_drp").has_value();
        std::optional<TradeView> purchase;
        // The purchase is read even when the income already has problems, so every problem is
        // reported in one answer.
        if (reinvested) purchase = read_purchase(f, req, income);
        if (!f.ok()) {
            const auto holdings = _get_holdings_list();
            nlohmann::json values = reference_values(holdings);
            add_form_values(values, holdings, posted_values(req, INCOME_FORM_FIELDS), &f);
            values["drp"] = posted_values(req, DRP_FORM_FIELDS);
            values["add_drp"] = reinvested;
            // The posted text is shown again with status 400, and nothing has been stored.
            return req.render("add_income.html", values, 400);
        }

        // The income and its purchase are stored together or not at all.
        {
            // std::scoped_lock takes both mutexes without deadlock whatever order other code takes
            // them in. Holding them over the read and the write keeps two concurrent additions
            // from losing a row.
            std::scoped_lock lock(trades_change_mutex(), incomes_change_mutex());
            std::vector<IncomeView> incomes = _read_incomes();
            incomes.push_back(std::move(income));
            if (purchase) {
                std::vector<TradeView> trades = _read_trades();
                trades.push_back(std::move(*purchase));
                // With a purchase, both ledgers go through one combined write; without one, only
                // the incomes are written.
                write_incomes_and_trades(incomes_table(incomes), trades_table(trades));
            } else {
                _write_incomes(incomes);
            }
        }
        // The refresh starts after the locks are released.
        start_refresh_after_change();
        req.flash("Income added successfully.", "success");
        // A redirect after a successful post keeps a reload from adding the income twice.
        return redirect(req.url_for("incomes"));
    });

    // Shared by edit_income (GET shows and POST saves) and update_income (POST only). The lock is
    // held from the read to the write, so the row found is the one overwritten.
    Handler edit = [](Request& req) {
        const std::int64_t id = req.int_param("income_id");
        std::unique_lock lock(incomes_change_mutex());
        std::vector<IncomeView> view = _read_incomes();
        auto it = std::find_if(view.begin(), view.end(), [&](const IncomeView& i) { return i.id == id; });
        // An id matching no income answers 404 through HttpError.
        if (it == view.end()) throw HttpError(404, "No income has this id");

        auto page = [&](const nlohmann::json& form, const FormReader* reader, int status) {
            // The lock is dropped before the holdings are read and the page is rendered. page is
            // called at most once per request, since each call returns straight away; it still
            // reads *it from the local copy of the ledger.
            lock.unlock();
            const auto holdings = _get_holdings_list();
            nlohmann::json values = reference_values(holdings);
            values["income"] = nlohmann::json(to_json(*it));
            values["action"] = req.url_for("update_income", {{"income_id", std::to_string(id)}});
            add_form_values(values, holdings, form, reader);
            return req.render("edit_income.html", values, status);
        };
        if (req.method != "POST") return page(form_from(*it), nullptr, 200);

        FormReader f(req);
        IncomeView changed;
        read_income_form(f, changed);
        if (!f.ok()) return page(posted_values(req, INCOME_FORM_FIELDS), &f, 400);
        // The stored id is kept and every other field is replaced by the posted values.
        changed.id = it->id;
        *it = std::move(changed);
        _write_incomes(view);
        lock.unlock();
        start_refresh_after_change();
        req.flash("Income updated successfully.", "success");
        return redirect(req.url_for("incomes"));
    };
    app.route({"GET", "POST"}, "/incomes/edit/<int:income_id>", "edit_income", edit);
    app.post("/incomes/update/<int:income_id>", "update_income", edit);

    app.post("/incomes/delete/<int:income_id>", "delete_income_route", [](Request& req) {
        const std::int64_t id = req.int_param("income_id");
        {
            std::lock_guard lock(incomes_change_mutex());
            std::vector<IncomeView> view = _read_incomes();
            // An id matching no income removes nothing, and the ledger is written back as it was
            // read.
            std::erase_if(view, [&](const IncomeView& i) { return i.id == id; });
            _write_incomes(view);
        }
        start_refresh_after_change();
        req.flash("Income deleted.", "success");
        return redirect(req.url_for("incomes"));
    });

    app.get("/downloadincomes", "download_incomes", [](Request& req) {
        // The ledger is read without taking the incomes lock.
        return csv_download(req, write_csv(incomes_table(_read_incomes())), "incomes.csv");
    });

    app.post("/uploadincomes", "upload_incomes", [](Request& req) {
        const UploadedFile* file = req.file("file");
        // A missing file or a name that is not a CSV file leaves the ledger unchanged and returns
        // to the list with a flash message.
        if (!file || !is_csv_file_name(file->filename)) {
            req.flash("Please upload a valid CSV file.", "error");
            return redirect(req.url_for("incomes"));
        }
        PreparedUpload upload = prepare_upload(file->content, LedgerFile::incomes);
        // When the file has any errors, the error page lists them with the expected columns, and
        // nothing is written.
        if (!upload.errors.empty()) {
            return req.render("upload_error.html",
                              {{"filename", utf8_repaired(file->filename)},
                               {"file_type", "Incomes"},
                               {"errors", upload.errors},
                               {"back_url", "/incomes"},
                               {"required_columns", "date, ticker, exchange, currency, amount, tax_credit "
                                                    "(or imputation), fees"},
                               {"optional_columns", "fx, note"}});
        }
        {
            std::lock_guard lock(incomes_change_mutex());
            // The uploaded rows are written while the incomes lock is held, then a refresh starts
            // as after any other change.
            write_incomes(upload.rows);
        }
        start_refresh_after_change();
        req.flash("Incomes CSV uploaded successfully.", "success");
        return redirect(req.url_for("incomes"));
    });
}

}  // namespace quillbrook
