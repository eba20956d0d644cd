// The income pages over HTTP, the holding choices, the reinvestment purchase and uploads.
#include "ledger_test_server.h"
#include "web/ledger_pages.h"

namespace quillbrook::testing_ledger {
namespace {

using Incomes = LedgerServer;

// This is the column order of the stored trades layout, and the whole-file comparisons below
// expect trades_csv() to write exactly this header.
const std::string TRADES_HEADER = "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n";
// In the stored incomes layout the tax credit lives in tax_credit; an uploaded imputation column
// comes back under that name.
const std::string INCOMES_HEADER = "date,ticker,exchange,currency,fx,amount,tax_credit,fees,note\n";
// A single CBA buy on AX in AUD makes CBA|AX|AUD a holding choice, the one valid_income() picks.
const std::string CBA_TRADE = TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,100,100,10,\n";

// A valid add-income form. The holding's ticker is lower-case and padded, fx is blank and the note
// is padded. Passing tests show the server trims and upper-cases the ticker to CBA, stores no
// rate, keeps the note as "interim" and stores the imputation value as tax_credit.
Fields valid_income() {
    return {{"holding", " cba |AX|AUD"}, {"date", "2024-03-28"}, {"fx", ""},  {"amount", "120"},
            {"imputation", "12.5"},      {"fees", "0"},          {"note", " interim "}};
}

// This appends rather than replaces, so a name present in both lists is sent twice. with() only
// changes fields that are already there, so the optional reinvestment fields must be added with
// this.
Fields plus(Fields fields, const Fields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

// Five trades reduce to three choices. The two AUD buys and the sell of CBA on AX collapse into
// one, while CBA on AX in USD stays apart because its currency differs; the expected order puts
// AAPL first.
TEST_F(Incomes, HoldingChoicesAreTheDistinctTriplesOfTheTrades) {
    // With no trades the form still answers 200, but it offers no holding select, only a prompt to
    // add a trade.
    EXPECT_TRUE(_get_holdings_list().empty());
    auto empty_form = get("/addincome");
    EXPECT_EQ(empty_form.status, 200);
    EXPECT_FALSE(contains(empty_form.body, "name=\"holding\""));
    EXPECT_TRUE(contains(empty_form.body, "Add a trade first"));

    seed_trades(TRADES_HEADER +
                "2024-01-05,CBA,AX,AUD,,BUY,1,1,0,\n2024-01-06,CBA,AX,AUD,,BUY,1,1,0,\n"
                "2024-01-07,CBA,AX,AUD,,SELL,1,1,0,\n2024-01-08,CBA,AX,USD,,BUY,1,1,0,\n"
                "2024-01-09,AAPL,US,USD,,BUY,1,1,0,\n");
    const std::vector<HoldingChoice> expected = {
        {"AAPL", "US", "USD"}, {"CBA", "AX", "AUD"}, {"CBA", "AX", "USD"}};
    EXPECT_EQ(_get_holdings_list(), expected);

    const std::string form = get("/addincome").body;
    // Each option's value is the ticker, exchange and currency joined with '|', the same form
    // valid_income() posts.
    for (const std::string value : {"AAPL|US|USD", "CBA|AX|AUD", "CBA|AX|USD"})
        EXPECT_TRUE(contains(form, "<option value=\"" + value + "\"")) << value;
    // The reinvestment checkbox appears once there is a holding to buy into.
    EXPECT_TRUE(contains(form, "name=\"add_drp\""));
}

TEST_F(Incomes, AddingStoresTheTaxCreditAndLeavesTheTradesAlone) {
    seed_trades(CBA_TRADE);
    // These ids are read before the add. The trades tests show that rewriting a table renumbers
    // its rows, so an unchanged id means the trades were not written.
    const auto trade_ids = _read_trades();

    const std::string page = change_and_follow(post("/addincome", valid_income()), "/incomes");
    EXPECT_TRUE(contains(page, "Income added successfully."));
    const auto incomes = _read_incomes();
    ASSERT_EQ(incomes.size(), 1u);
    EXPECT_EQ(incomes[0].ticker, "CBA");
    EXPECT_EQ(incomes[0].exchange, "AX");
    EXPECT_EQ(incomes[0].currency, "AUD");
    // The form's imputation field is stored as tax_credit, and imputation() reads the same figure
    // back.
    EXPECT_EQ(incomes[0].tax_credit, 12.5);
    EXPECT_EQ(incomes[0].imputation(), 12.5);
    EXPECT_EQ(incomes[0].amount, 120.0);
    EXPECT_EQ(incomes[0].note, "interim");
    EXPECT_FALSE(incomes[0].fx.has_value());
    EXPECT_EQ(_read_trades()[0].id, trade_ids[0].id);  // trades table not rewritten
    // Adding an income starts exactly one price refresh.
    EXPECT_EQ(refreshes(), 1);

    EXPECT_TRUE(contains(page, "28 Mar 2024"));
    // The tax credit is listed with two decimals: 12.5 is shown as 12.50.
    EXPECT_TRUE(contains(page, "<td class=\"num\">12.50</td>"));
    EXPECT_EQ(listed_tickers(page), std::vector<std::string>{"CBA"});
}

// Only quantity and price are given and drp_date is blank. The purchase should take the income's
// date, zero fees, no rate and the note DRP, and the income and purchase together should start one
// refresh, not two.
TEST_F(Incomes, AReinvestedIncomeAddsOneDrpPurchaseAndOneRefresh) {
    seed_trades(CBA_TRADE);
    const auto r = post("/addincome", plus(valid_income(), {{"add_drp", "on"}, {"drp_quantity", "10"},
                                                            {"drp_price", "5"}, {"drp_date", ""}}));
    change_and_follow(r, "/incomes");
    ASSERT_EQ(_read_incomes().size(), 1u);
    const auto trades = _read_trades();
    ASSERT_EQ(trades.size(), 2u);
    // The purchase is appended after the seeded CBA buy.
    const auto& p = trades[1];
    EXPECT_EQ(p.date, "2024-03-28");
    EXPECT_EQ(p.ticker, "CBA");
    EXPECT_EQ(p.exchange, "AX");
    EXPECT_EQ(p.currency, "AUD");
    EXPECT_EQ(p.type, "BUY");
    EXPECT_EQ(p.quantity, 10.0);
    EXPECT_EQ(p.price, 5.0);
    EXPECT_EQ(p.fees, 0.0);
    EXPECT_FALSE(p.fx.has_value());
    EXPECT_EQ(p.note, "DRP");
    EXPECT_EQ(refreshes(), 1);
}

// add_drp is sent with an empty value and the purchase is still stored, so the server treats an
// empty add_drp as ticked. The purchase's own date, fees and rate are used in place of the
// income's.
TEST_F(Incomes, AReinvestmentWithItsOwnDateFeesAndRate) {
    seed_trades(CBA_TRADE);
    post("/addincome", plus(valid_income(), {{"add_drp", ""}, {"drp_quantity", "3"}, {"drp_price", "40.1"},
                                             {"drp_date", "2024-04-02"}, {"drp_fees", "1.5"}, {"drp_fx", "0.66"}}));
    const auto trades = _read_trades();
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[1].date, "2024-04-02");
    EXPECT_EQ(trades[1].fees, 1.5);
    ASSERT_TRUE(trades[1].fx.has_value());
    EXPECT_EQ(*trades[1].fx, 0.66);
}

TEST_F(Incomes, MistakesInTheIncomeOrItsPurchaseStoreNeitherAndKeepTheInput) {
    seed_trades(CBA_TRADE);
    const std::string trades_before = trades_csv();
    // These reinvestment fields are valid on their own; each case below spoils one of them or adds
    // a bad optional one.
    const Fields drp = {{"add_drp", "on"}, {"drp_quantity", "10"}, {"drp_price", "5"}};
    struct Case {
        Fields fields;
        std::string field, message;
    };
    // A holding with two or four '|' parts is refused, as is an amount holding the letter o. The
    // date 2024-13-45 has no month 13.
    const std::vector<Case> cases = {
        {with(valid_income(), "amount", "12o"), "amount", "Amount must be a number"},
        {with(valid_income(), "imputation", ""), "imputation", "Tax credit is empty"},
        {with(valid_income(), "holding", "CBA|AX"), "holding", "Holding must be one of"},
        {with(valid_income(), "holding", "CBA|AX|AUD|X"), "holding", "Holding must be one of"},
        {with(valid_income(), "date", "someday"), "date", "Date must be a day"},
        {plus(valid_income(), with(drp, "drp_price", "five")), "drp_price", "Price per share must be a number"},
        {plus(valid_income(), with(drp, "drp_quantity", "")), "drp_quantity", "Shares bought is empty"},
        {plus(plus(valid_income(), drp), {{"drp_fees", "x"}}), "drp_fees", "Reinvestment fees must be a number"},
        {plus(plus(valid_income(), drp), {{"drp_fx", "?"}}), "drp_fx", "Reinvestment FX rate must be a number"},
        {plus(plus(valid_income(), drp), {{"drp_date", "2024-13-45"}}), "drp_date", "Reinvestment date must be"},
    };
    for (const auto& c : cases) {
        // The note is replaced in every case, to check that a refused form comes back with the
        // typed input.
        auto r = post("/addincome", with(c.fields, "note", "typed note"));
        EXPECT_EQ(r.status, 400) << c.field;
        EXPECT_TRUE(contains(r.body, c.message)) << c.field;
        EXPECT_TRUE(contains(r.body, "value=\"typed note\"")) << c.field;
        EXPECT_TRUE(_read_incomes().empty()) << c.field;
        // A bad purchase must not leave a half-written trade, and a bad income must not add its
        // purchase.
        EXPECT_EQ(trades_csv(), trades_before) << c.field;
    }
    // The reinvestment box stays ticked with its figures when the form comes back.
    auto r = post("/addincome", plus(with(valid_income(), "amount", "x"), drp));
    // The checkbox comes back with value 1 and checked, and it toggles the drp-fields block.
    EXPECT_TRUE(contains(r.body, "name=\"add_drp\" value=\"1\" data-toggles=\"drp-fields\" checked"));
    EXPECT_TRUE(contains(r.body, "name=\"drp_quantity\" value=\"10\""));
    // None of the refused posts above started a refresh.
    EXPECT_EQ(refreshes(), 0);
}

// A required field left out entirely gets a bare Bad Request instead of the form again with a
// message, unlike a field that is present but wrong.
TEST_F(Incomes, MissingRequiredFieldsAreAPlainBadRequest) {
    seed_trades(CBA_TRADE);
    for (const std::string field : {"holding", "date", "amount", "imputation", "fees"}) {
        Fields f = valid_income();
        std::erase_if(f, [&](const auto& p) { return p.first == field; });
        auto r = post("/addincome", f);
        EXPECT_EQ(r.status, 400) << field;
        EXPECT_TRUE(contains(r.body, "Bad Request")) << field;
    }
    // A reinvestment without its quantity or price.
    for (const std::string field : {"drp_quantity", "drp_price"}) {
        // Once add_drp is sent, quantity and price become required too.
        Fields f = plus(valid_income(), {{"add_drp", "on"}, {"drp_quantity", "10"}, {"drp_price", "5"}});
        std::erase_if(f, [&](const auto& p) { return p.first == field; });
        EXPECT_EQ(post("/addincome", f).status, 400) << field;
    }
    EXPECT_TRUE(_read_incomes().empty());
    // Only the seeded trade remains after all the refused posts.
    EXPECT_EQ(_read_trades().size(), 1u);
}

TEST_F(Incomes, IncomeAndPurchaseAreWrittenTogetherOrNotAtAll) {
    // A purchase the ledger refuses (a missing quantity) must take the income with it.
    seed_incomes(INCOMES_HEADER + "2024-01-01,CBA,AX,AUD,,10,1,0,\n");
    seed_trades(CBA_TRADE);
    const std::string incomes_before = incomes_csv(), trades_before = trades_csv();
    // The empty quantity makes write_incomes_and_trades throw, even though the income table itself
    // is valid.
    RecordTable trades = read_csv_table(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,,1,0,DRP\n");
    RecordTable incomes = read_csv_table(INCOMES_HEADER + "2024-02-02,CBA,AX,AUD,,99,9,0,\n");
    EXPECT_ANY_THROW(write_incomes_and_trades(incomes, trades));
    // Both stored files are as they were, so the income was not written ahead of the failing
    // trades.
    EXPECT_EQ(incomes_csv(), incomes_before);
    EXPECT_EQ(trades_csv(), trades_before);

    trades = read_csv_table(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,4,1,0,DRP\n");
    write_incomes_and_trades(incomes, trades);
    // Each table is replaced whole, so the seeded 2024-01-01 income is gone. Numbers are written
    // back with a decimal place: 99 becomes 99.0.
    EXPECT_EQ(incomes_csv(), INCOMES_HEADER + "2024-02-02,CBA,AX,AUD,,99.0,9.0,0.0,\n");
    EXPECT_EQ(trades_csv(), TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,4.0,1.0,0.0,DRP\n");
}

TEST_F(Incomes, EditKeepsThePlaceAndTheTaxCreditComesFromImputation) {
    seed_trades(CBA_TRADE);
    seed_incomes(INCOMES_HEADER + "2024-01-01,CBA,AX,AUD,,10,1,0,\n2024-02-01,CBA,AX,AUD,,20,2,0,\n");
    const std::int64_t first = _read_incomes()[0].id;
    auto form = get("/incomes/edit/" + std::to_string(first));
    EXPECT_EQ(form.status, 200);
    // The edit form preselects the record's holding and fills imputation from the stored tax
    // credit, 1.
    EXPECT_TRUE(contains(form.body, "<option value=\"CBA|AX|AUD\" selected"));
    EXPECT_TRUE(contains(form.body, "name=\"imputation\" value=\"1\""));
    // The edit form offers no reinvestment choice.
    EXPECT_FALSE(contains(form.body, "name=\"add_drp\""));

    // The whole form is replaced, so amount becomes 120 from valid_income(). The record keeps
    // index 0 and the second income is untouched.
    const std::string page = change_and_follow(
        post("/incomes/update/" + std::to_string(first), with(with(valid_income(), "date", "2024-01-01"), "imputation", "3.25")),
        "/incomes");
    EXPECT_TRUE(contains(page, "Income updated successfully."));
    const auto incomes = _read_incomes();
    ASSERT_EQ(incomes.size(), 2u);
    EXPECT_EQ(incomes[0].amount, 120.0);
    EXPECT_EQ(incomes[0].tax_credit, 3.25);
    EXPECT_EQ(incomes[1].amount, 20.0);

    // The edit path also accepts a post and validates like update. A negative fee is refused, and
    // the stored fee stays at the 0 written by the update.
    auto bad = post("/incomes/edit/" + std::to_string(incomes[0].id), with(valid_income(), "fees", "-1"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(contains(bad.body, "Fees must not be negative"));
    EXPECT_EQ(_read_incomes()[0].fees, 0.0);
    // Only the successful update started a refresh.
    EXPECT_EQ(refreshes(), 1);
}

TEST_F(Incomes, UnknownIdsGetNotFoundAndAnUnknownDeleteKeepsEverything) {
    seed_trades(CBA_TRADE);
    seed_incomes(INCOMES_HEADER + "2024-01-01,CBA,AX,AUD,,10,1,0,\n");
    const std::string stored = incomes_csv();
    // Unknown ids on all three routes answer 404 and leave the file alone.
    EXPECT_EQ(get("/incomes/edit/5555").status, 404);
    EXPECT_EQ(post("/incomes/edit/5555", valid_income()).status, 404);
    EXPECT_EQ(post("/incomes/update/5555", valid_income()).status, 404);
    EXPECT_EQ(incomes_csv(), stored);

    const std::int64_t id = _read_incomes()[0].id;
    // Deleting an unknown id still redirects with the success flash and rewrites the table, which
    // renumbers the one income, so its id changes.
    std::string page = change_and_follow(post("/incomes/delete/5555", {}), "/incomes");
    EXPECT_TRUE(contains(page, "Income deleted."));
    ASSERT_EQ(_read_incomes().size(), 1u);
    EXPECT_NE(_read_incomes()[0].id, id);

    page = change_and_follow(post("/incomes/delete/" + std::to_string(_read_incomes()[0].id), {}), "/incomes");
    EXPECT_TRUE(_read_incomes().empty());
    // With the last income gone, the list shows its empty-state text.
    EXPECT_TRUE(contains(page, "No incomes yet"));
}

TEST_F(Incomes, SearchFindsEveryIncomeByColumnNameAndByEitherDateForm) {
    seed_incomes(INCOMES_HEADER + "2024-01-15,CBA,AX,AUD,,10,1,0,\n2023-12-20,AAPL,US,USD,,2,0,0,q4\n");
    struct Case {
        std::string keyword;
        std::vector<std::string> tickers;
    };
    // Keywords are matched against each record's search text. The column names imputation and
    // tax_credit hit every row, and both the ISO date and the display date work (jan%202024 is
    // "jan 2024" URL-encoded). Case is ignored, so Q4 finds the note q4, and matches list newest
    // date first.
    for (const auto& c : std::vector<Case>{{"imputation", {"CBA", "AAPL"}},
                                           {"tax_credit", {"CBA", "AAPL"}},
                                           {"2024-01", {"CBA"}},
                                           {"jan%202024", {"CBA"}},
                                           {"Q4", {"AAPL"}},
                                           {"zzz", {}}}) {
        EXPECT_EQ(listed_tickers(get("/incomes?keyword=" + c.keyword).body), c.tickers) << c.keyword;
    }
}

TEST_F(Incomes, DownloadAndUploadRoundTrip) {
    // The note holds a comma, so it is quoted; the ticker 0050 must keep its leading zeros as
    // text.
    seed_incomes(INCOMES_HEADER + "2024-01-15,0050,TW,TWD,,1000,0,10,\"cash, div\"\n");
    // Numbers come back with a decimal place: 1000 becomes 1000.0.
    const std::string expected = INCOMES_HEADER + "2024-01-15,0050,TW,TWD,,1000.0,0.0,10.0,\"cash, div\"\n";
    auto r = get("/downloadincomes");
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.header("Content-Disposition").value_or(""), "attachment; filename=incomes.csv");
    // format=data wraps the same CSV in JSON together with its file name.
    const auto j = nlohmann::json::parse(get("/downloadincomes?format=data").body);
    EXPECT_EQ(j.at("filename"), "incomes.csv");
    EXPECT_EQ(j.at("content"), expected);

    // The table is emptied first, so the upload alone restores the row.
    seed_incomes(INCOMES_HEADER);
    const std::string page = change_and_follow(upload("/uploadincomes", "incomes.csv", expected), "/incomes");
    EXPECT_TRUE(contains(page, "Incomes CSV uploaded successfully."));
    EXPECT_EQ(incomes_csv(), expected);
}

TEST_F(Incomes, UploadAcceptsTheImputationHeaderAndNormalisesDates) {
    // The file has no fx or note column and has imputation in place of tax_credit. The date 5 Jan
    // 2024 is normalised to 2024-01-05, the missing columns are written empty and imputation
    // becomes tax_credit.
    change_and_follow(upload("/uploadincomes", "in.csv",
                             "date,ticker,exchange,currency,amount,imputation,fees\n5 Jan 2024,CBA,AX,AUD,10,4.25,0\n"),
                      "/incomes");
    EXPECT_EQ(incomes_csv(), INCOMES_HEADER + "2024-01-05,CBA,AX,AUD,,10.0,4.25,0.0,\n");

    // Beside a tax_credit column, an imputation column is ignored.
    change_and_follow(upload("/uploadincomes", "in.csv",
                             "date,ticker,exchange,currency,amount,tax_credit,imputation,fees\n"
                             "2024-01-05,CBA,AX,AUD,10,1,99,0\n"),
                      "/incomes");
    // tax_credit wins: 1 is kept and the 99 under imputation is dropped.
    EXPECT_EQ(_read_incomes()[0].tax_credit, 1.0);
}

TEST_F(Incomes, UploadsThatWouldFailChangeNothing) {
    seed_incomes(INCOMES_HEADER + "2024-01-01,CBA,AX,AUD,,10,1,0,\n");
    const std::string stored = incomes_csv();
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    };
    // Quotes in messages arrive HTML-escaped as &apos;. Rows are numbered from 1 at the first data
    // row, and an upper-case .CSV extension is refused.
    for (const auto& c : std::vector<Case>{
             {"in.csv", "date,ticker,exchange,currency,tax_credit,fees\n2024-01-05,CBA,AX,AUD,1,0\n",
              "Missing required columns: amount"},
             {"in.csv", INCOMES_HEADER + "2024-01-05,CBA,AX,AUD,,10,,0,\n", "Row 1: column &apos;tax_credit&apos; is empty"},
             {"in.csv", INCOMES_HEADER + "2024-01-05,CBA,AX,AUD,,10,1,0,\n2024-01-06,,AX,AUD,,,1,0,\n",
              "Row 2: column &apos;amount&apos; is empty"},
             {"in.CSV", INCOMES_HEADER, "Please upload a valid CSV file."},
             // A second byte-order mark is part of the first name; renaming the imputation
             // column once lost it and stored rows without a date (a failed write, status 500).
             {"in.csv",
              "\xEF\xBB\xBF\xEF\xBB\xBF" "date,ticker,exchange,currency,amount,imputation,fees\n2024-01-05,CBA,AX,AUD,10,4,0\n",
              "Missing required columns: date"},
         }) {
        auto r = upload("/uploadincomes", c.name, c.content);
        // Some refusals redirect with a flash and others answer with a page. For a 302, the
        // message is read from the list page the next GET shows.
        const std::string page = r.status == 302 ? get("/incomes").body : r.body;
        EXPECT_TRUE(contains(page, c.message)) << c.message << "\n" << page;
        EXPECT_EQ(incomes_csv(), stored) << c.message;
    }
    // A header with no rows is accepted and empties the table.
    const std::string page = change_and_follow(upload("/uploadincomes", "in.csv", INCOMES_HEADER), "/incomes");
    EXPECT_TRUE(contains(page, "Incomes CSV uploaded successfully."));
    EXPECT_TRUE(_read_incomes().empty());
}

}  // namespace
}  // namespace quillbrook::testing_ledger
