// The trade pages over HTTP: list and search, add, edit, delete, download and upload.
#include <future>
#include <set>

#include "ledger_test_server.h"

namespace quillbrook::testing_ledger {
namespace {

using Trades = LedgerServer;

// This is the stored trades layout; the uploads and downloads below are compared with it as whole
// strings.
const std::string TRADES_HEADER = "date,ticker,exchange,currency,fx,type,quantity,price,fees,note\n";

// A valid add-trade form with padded ticker, quantity and note and a blank fx. The first test
// shows these are stored trimmed, with the ticker upper-cased to VAS and no rate.
Fields valid_trade() {
    return {{"date", "2024-03-04"}, {"ticker", "  vas "}, {"exchange", "AX"}, {"currency", "AUD"},
            {"fx", "   "},          {"type", "BUY"},     {"quantity", " 10 "}, {"price", "92.5"},
            {"fees", "9.95"},       {"note", "  first buy  "}};
}

TEST_F(Trades, AddingStoresTheCleanedTradeFlashesAndStartsOneRefresh) {
    const std::string page = change_and_follow(post("/addtrade", valid_trade()), "/trades");
    EXPECT_TRUE(contains(page, "Trade added successfully."));

    const auto trades = _read_trades();
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].date, "2024-03-04");
    EXPECT_EQ(trades[0].ticker, "VAS");
    EXPECT_FALSE(trades[0].fx.has_value());
    EXPECT_EQ(trades[0].quantity, 10.0);
    EXPECT_EQ(trades[0].price, 92.5);
    EXPECT_EQ(trades[0].fees, 9.95);
    EXPECT_EQ(trades[0].note, "first buy");
    // One successful add starts one refresh.
    EXPECT_EQ(refreshes(), 1);

    // Listed with its display date, exchange name and right-aligned figures.
    EXPECT_TRUE(contains(page, "4 Mar 2024"));
    // The exchange code AX is listed by its display name.
    EXPECT_TRUE(contains(page, "ASX (Australia)"));
    EXPECT_TRUE(contains(page, "<td class=\"num\">925.00</td>"));  // value 10 x 92.5
}

TEST_F(Trades, AddingAppendsAfterTheStoredRowsAndRenumbersThem) {
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n2023-06-01,AAPL,US,USD,1.5,BUY,1,180,1,\n");
    // Ids are read from the edit links on the list page.
    const auto before = linked_ids(get("/trades").body, "/trades/edit/");
    ASSERT_EQ(before.size(), 2u);

    // An fx padded with spaces is trimmed and stored as 1.25.
    post("/addtrade", with(valid_trade(), "fx", " 1.25 "));
    const auto after = linked_ids(get("/trades").body, "/trades/edit/");
    ASSERT_EQ(after.size(), 3u);
    // Adding rewrites the table and renumbers it, so none of the old ids survives.
    for (auto id : before) EXPECT_EQ(std::count(after.begin(), after.end(), id), 0) << id;

    const auto trades = _read_trades();
    ASSERT_EQ(trades.size(), 3u);
    EXPECT_EQ(trades[2].ticker, "VAS");
    ASSERT_TRUE(trades[2].fx.has_value());
    EXPECT_EQ(*trades[2].fx, 1.25);
}

TEST_F(Trades, TypingMistakesAnswerTheFormAgainWithTheInputKeptAndStoreNothing) {
    struct Case {
        std::string field, value, message;
    };
    // A comma is not accepted inside a number (1,000), and a buy's quantity must be positive,
    // though an adjustment's may be negative (next test). Both a day of 31 and a month of 31 are
    // refused.
    const std::vector<Case> cases = {
        {"quantity", "ten", "Quantity must be a number"},
        {"price", "1,000", "Price must be a number"},
        {"fees", "", "Fees is empty"},
        {"fx", "abc", "FX rate must be a number"},
        {"fx", "-1", "FX rate must be more than 0"},
        {"date", "", "Date is empty"},
        {"date", "31/31/2024", "Date must be a day"},
        {"ticker", "   ", "Ticker is empty"},
        {"ticker", "cba.ax", "Ticker must not contain a dot"},
        {"quantity", "-5", "Quantity of a buy must be more than 0"},
        {"price", "-2", "Price must not be negative"},
        {"exchange", "LSE", "Exchange must be one of"},
        {"currency", "EUR", "Currency must be one of"},
        {"type", "GIFT", "Type must be Buy, Sell or Adjustment"},
    };
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n");
    const std::string stored = trades_csv();
    for (const auto& c : cases) {
        auto r = post("/addtrade", with(with(valid_trade(), c.field, c.value), "note", "keep me"));
        EXPECT_EQ(r.status, 400) << c.field << "=" << c.value;
        EXPECT_TRUE(contains(r.body, c.message)) << c.field << "=" << c.value;
        // The field in error is marked aria-invalid on its input, whose id is f- followed by the
        // field name.
        EXPECT_TRUE(std::regex_search(r.body, std::regex("id=\"f-" + c.field + "\"[^>]*aria-invalid=\"true\"")))
            << c.field << " is not marked";
        // The form comes back with the typed values, shown here by the note.
        EXPECT_TRUE(contains(r.body, "value=\"keep me\"")) << "typed note kept for " << c.field;
        EXPECT_EQ(trades_csv(), stored) << c.field << "=" << c.value;
    }
    // No refused add starts a refresh.
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(Trades, AnAdjustmentMayBeNegative) {
    post("/addtrade", with(with(valid_trade(), "type", "ADJUSTMENT"), "quantity", "-3"));
    const auto trades = _read_trades();
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].quantity, -3.0);
}

TEST_F(Trades, AMissingRequiredFieldIsAPlainBadRequest) {
    // Leaving a required field out entirely gets a bare Bad Request page instead of the form with
    // a message.
    for (const std::string field : {"date", "ticker", "exchange", "currency", "type", "quantity", "price", "fees"}) {
        auto r = post("/addtrade", without(valid_trade(), field));
        EXPECT_EQ(r.status, 400) << field;
        EXPECT_TRUE(contains(r.body, "Bad Request")) << field;
    }
    // fx and note are optional.
    EXPECT_EQ(post("/addtrade", without(without(valid_trade(), "fx"), "note")).status, 302);
    EXPECT_EQ(_read_trades().size(), 1u);
}

TEST_F(Trades, KeywordSearchCoversEveryFieldAndBothDateForms) {
    seed_trades(TRADES_HEADER +
                "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n"
                "2024-02-10,AAPL,US,USD,1.5,SELL,1,180,1,\n"
                "2023-12-31,VAS,AX,AUD,,BUY,2,90,0,rebalance\n"
                "2024-01-20,BHP,AX,AUD,,BUY,3,45,0,\n");
    struct Case {
        std::string keyword;
        std::vector<std::string> tickers;
    };
    // Matches list newest date first: AAPL 2024-02-10, BHP 2024-01-20, CBA 2024-01-05, VAS
    // 2023-12-31. Blank and padded keywords are trimmed (%20 is a space) and case is ignored.
    // Column names such as ticker and fees match every row, "dec" and "jan 2024" hit the display
    // dates, and "sell" hits the type.
    const std::vector<Case> cases = {
        {"", {"AAPL", "BHP", "CBA", "VAS"}},
        {"%20%20", {"AAPL", "BHP", "CBA", "VAS"}},
        {"%20CbA%20", {"CBA"}},
        {"ticker", {"AAPL", "BHP", "CBA", "VAS"}},
        {"fees", {"AAPL", "BHP", "CBA", "VAS"}},
        {"2024-01", {"BHP", "CBA"}},
        {"jan%202024", {"BHP", "CBA"}},
        {"dec", {"VAS"}},
        {"rebalance", {"VAS"}},
        {"sell", {"AAPL"}},
        {"nothing-like-this", {}},
    };
    for (const auto& c : cases) {
        auto r = get("/trades?keyword=" + c.keyword);
        ASSERT_EQ(r.status, 200) << c.keyword;
        EXPECT_EQ(listed_tickers(r.body), c.tickers) << "keyword " << c.keyword;
    }
}

// The slashed date is read month first, so 01/05/2024 is 5 Jan 2024, the same day as AAA. Both
// sort after the March row and stay next to each other.
TEST_F(Trades, TradesOfOneDayStayTogetherNewestDayFirst) {
    seed_trades(TRADES_HEADER +
                "2024-01-05,AAA,AX,AUD,,BUY,5,100,0,\n"
                "2024-03-01,BBB,AX,AUD,,BUY,5,100,0,\n"
                "01/05/2024,CCC,AX,AUD,,BUY,5,100,0,\n");  // stored in another form, same day
    EXPECT_EQ(listed_tickers(get("/trades").body), (std::vector<std::string>{"BBB", "CCC", "AAA"}));
}

TEST_F(Trades, AnEmptyLedgerListsNothingAndSaysWhatToDoFirst) {
    // The empty state shows both without a keyword and with one, and it still offers adding,
    // saving and uploading.
    for (const std::string path : {"/trades", "/trades?keyword=cba"}) {
        auto r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_TRUE(listed_tickers(r.body).empty()) << path;
        EXPECT_TRUE(contains(r.body, "No trades yet")) << path;
        EXPECT_TRUE(contains(r.body, "href=\"/addtrade\"")) << path;
        EXPECT_TRUE(contains(r.body, "data-save-csv=\"trades\"")) << path;
        EXPECT_TRUE(contains(r.body, "action=\"/uploadtrades\" enctype=\"multipart/form-data\"")) << path;
    }
}

TEST_F(Trades, EditingShowsTheRecordAndStoresItInItsPlace) {
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n2024-02-01,BHP,AX,AUD,,BUY,3,45,0,\n");
    const std::int64_t cba = _read_trades()[0].id;

    auto form = get("/trades/edit/" + std::to_string(cba));
    EXPECT_EQ(form.status, 200);
    // The edit form posts to the update route for the same id.
    EXPECT_TRUE(contains(form.body, "action=\"/trades/update/" + std::to_string(cba) + "\""));
    EXPECT_TRUE(contains(form.body, "value=\"CBA\""));
    EXPECT_TRUE(contains(form.body, "value=\"2024-01-05\""));

    // The edit route and the update route store the same way; the record keeps its place.
    int n = 0;
    // The id is read again on each pass because each save rewrites the table and renumbers it.
    for (const std::string route : {"/trades/edit/", "/trades/update/"}) {
        const std::int64_t id = _read_trades()[0].id;
        // The quantities are 7 and then 8, so each pass can be seen storing its own value.
        const std::string quantity = std::to_string(7 + n++);
        auto r = post(route + std::to_string(id),
                      with(with(with(valid_trade(), "ticker", " cba"), "quantity", quantity), "date", "2024-01-05"));
        const std::string page = change_and_follow(r, "/trades");
        EXPECT_TRUE(contains(page, "Trade updated successfully.")) << route;
        const auto trades = _read_trades();
        ASSERT_EQ(trades.size(), 2u);
        EXPECT_EQ(trades[0].ticker, "CBA") << route;
        EXPECT_EQ(trades[0].quantity, std::stod(quantity)) << route;
        // The price comes from the posted form (92.5), not from the stored 100.
        EXPECT_EQ(trades[0].price, 92.5) << route;
        EXPECT_EQ(trades[1].ticker, "BHP") << route;
        EXPECT_EQ(trades[1].quantity, 3.0) << route;
    }
    // Each of the two saves started one refresh.
    EXPECT_EQ(refreshes(), 2);
}

TEST_F(Trades, AMistakeInTheEditFormChangesNothing) {
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n");
    const std::string stored = trades_csv();
    const std::int64_t id = _read_trades()[0].id;
    auto r = post("/trades/update/" + std::to_string(id), with(valid_trade(), "price", "12,50"));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(contains(r.body, "Price must be a number"));
    // The rejected text is shown back as typed, and the form still targets this record.
    EXPECT_TRUE(contains(r.body, "value=\"12,50\""));
    EXPECT_TRUE(contains(r.body, "action=\"/trades/update/" + std::to_string(id) + "\""));
    EXPECT_EQ(trades_csv(), stored);
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(Trades, DeletingRemovesOneTradeAndAnUnknownIdRemovesNone) {
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n2024-02-01,BHP,AX,AUD,,BUY,3,45,0,\n");
    const auto before = _read_trades();

    // An unknown id still redirects with the success flash.
    std::string page = change_and_follow(post("/trades/delete/999999", {}), "/trades");
    EXPECT_TRUE(contains(page, "Trade deleted."));
    auto after = _read_trades();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[0].id, before[0].id);  // rewritten all the same

    page = change_and_follow(post("/trades/delete/" + std::to_string(after[0].id), {}), "/trades");
    EXPECT_TRUE(contains(page, "Trade deleted."));
    EXPECT_EQ(listed_tickers(page), std::vector<std::string>{"BHP"});
    // Both deletes started a refresh, including the one that removed nothing.
    EXPECT_EQ(refreshes(), 2);
}

TEST_F(Trades, DownloadWritesTheCsvLayoutAsAnAttachmentOrAsData) {
    // The slashed date is read month first. The note holds a comma and doubled quotes, so the CSV
    // must quote it and double them again.
    seed_trades(TRADES_HEADER + "01/02/2024,0050,TW,TWD,,BUY,10,150.5,20,\"split, then \"\"bonus\"\"\"\n");
    // Downloads write ISO dates and numbers with a decimal place: 10 becomes 10.0.
    const std::string expected =
        TRADES_HEADER + "2024-01-02,0050,TW,TWD,,BUY,10.0,150.5,20.0,\"split, then \"\"bonus\"\"\"\n";

    auto r = get("/downloadtrades");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
    EXPECT_TRUE(contains(r.header("Content-Type").value_or(""), "text/csv"));
    EXPECT_EQ(r.header("Content-Disposition").value_or(""), "attachment; filename=trades.csv");

    // format=data returns the same CSV as JSON with its file name.
    auto d = get("/downloadtrades?format=data");
    EXPECT_TRUE(contains(d.header("Content-Type").value_or(""), "application/json"));
    const auto j = nlohmann::json::parse(d.body);
    EXPECT_EQ(j.at("filename"), "trades.csv");
    EXPECT_EQ(j.at("content"), expected);
}

TEST_F(Trades, ADownloadUploadedAgainKeepsEveryField) {
    seed_trades(TRADES_HEADER + "2024-01-02,0050,TW,TWD,,BUY,10,150.5,20,\"a, b\"\n2024-02-03,AAPL,US,USD,1.52,SELL,1,180,1,\n");
    // The test downloads, empties the table, uploads the download and downloads again; the two
    // downloads must match.
    const std::string downloaded = get("/downloadtrades").body;
    seed_trades(TRADES_HEADER);
    const std::string page = change_and_follow(upload("/uploadtrades", "trades.csv", downloaded), "/trades");
    EXPECT_TRUE(contains(page, "Trades CSV uploaded successfully."));
    EXPECT_EQ(get("/downloadtrades").body, downloaded);
    // 0050 keeps its leading zeros.
    EXPECT_EQ(_read_trades()[0].ticker, "0050");
}

TEST_F(Trades, UploadNormalisesDatesAndKeepsTextAsGiven) {
    // The columns are in another order, fx and note are missing, and id and date_display are
    // extra. The extras are dropped, the missing columns written empty and the dates normalised.
    // The ticker " cba" is kept as given, unlike the form, which trims and upper-cases.
    const std::string file =
        "ticker,date,exchange,currency,type,quantity,price,fees,id,date_display\n"
        " cba,01/02/2024,AX,AUD,BUY,5,100,0,77,whatever\n"
        "BHP,01/13/2024,AX,AUD,BUY,3,45,0,78,x\n";
    change_and_follow(upload("/uploadtrades", "mine.csv", file), "/trades");
    EXPECT_EQ(trades_csv(), TRADES_HEADER + "2024-01-02, cba,AX,AUD,,BUY,5.0,100.0,0.0,\n"
                                            "2024-01-13,BHP,AX,AUD,,BUY,3.0,45.0,0.0,\n");
    // The upload started one refresh.
    EXPECT_EQ(refreshes(), 1);
}

TEST_F(Trades, UploadOfAHeaderAloneEmptiesTheTable) {
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n");
    const std::string page = change_and_follow(upload("/uploadtrades", "trades.csv", TRADES_HEADER), "/trades");
    EXPECT_TRUE(contains(page, "Trades CSV uploaded successfully."));
    EXPECT_TRUE(_read_trades().empty());
}

TEST_F(Trades, FilesThatAreNotCsvFilesAreRefusedWithAFlash) {
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n");
    const std::string stored = trades_csv();
    // The names cover a wrong extension, an upper-case one, an empty name and no file part at all
    // (null).
    const char* names[] = {"trades.txt", "trades.CSV", "", nullptr};
    for (const char* name : names) {
        const std::string page = change_and_follow(upload("/uploadtrades", name, TRADES_HEADER), "/trades");
        EXPECT_TRUE(contains(page, "Please upload a valid CSV file.")) << (name ? name : "(no file)");
        EXPECT_EQ(trades_csv(), stored);
    }
    // None of the refused uploads started a refresh.
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(Trades, FilesThatWouldFailAreRefusedOnTheUploadErrorPage) {
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n");
    const std::string stored = trades_csv();
    struct Case {
        std::string content;
        std::vector<std::string> messages;
    };
    // Missing columns are listed alphabetically, and empty content cannot be parsed. A date column
    // mixing 2024-01-05 with 05/01/2024 is reported as unparseable. Every row error is reported,
    // numbered from 1 at the first data row, a lower-case buy is refused, and a 0xe9 byte with no
    // continuation makes the file unreadable.
    const std::vector<Case> cases = {
        {"date,ticker,exchange,currency,type,quantity\n2024-01-05,CBA,AX,AUD,BUY,5\n",
         {"Missing required columns: fees, price"}},
        {"", {"Could not parse file as CSV: "}},
        {TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,ten,100,0,\n",
         {"Column &apos;quantity&apos; contains non-numeric values"}},
        {TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n05/01/2024,CBA,AX,AUD,,BUY,5,100,0,\n",
         {"Column &apos;date&apos; contains values that cannot be parsed as dates"}},
        {TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,,100,0,\n,BHP,AX,AUD,,BUY,1,2,,\n2024-01-07,VAS,AX,AUD,,buy,1,N/A,0,\n",
         {"Row 1: column &apos;quantity&apos; is empty", "Row 2: column &apos;date&apos; is empty",
          "Row 2: column &apos;fees&apos; is empty", "Row 3: column &apos;type&apos; holds &apos;buy&apos;",
          "Row 3: column &apos;price&apos; holds &apos;N/A&apos;, which is not a number"}},
        {TRADES_HEADER + "2024-01-05,CBA,AX,AUD,one,BUY,1,100,0,\n", {"Row 1: column &apos;fx&apos;"}},
        {TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,1,100,0,caf\xe9\n", {"Could not read file: "}},
    };
    for (const auto& c : cases) {
        auto r = upload("/uploadtrades", "bad.csv", c.content);
        // These answer 200 with an error page that names the file and links back to the list,
        // instead of redirecting with a flash.
        EXPECT_EQ(r.status, 200) << c.content;
        EXPECT_TRUE(contains(r.body, "bad.csv")) << c.content;
        EXPECT_TRUE(contains(r.body, "href=\"/trades\"")) << c.content;
        for (const auto& m : c.messages) EXPECT_TRUE(contains(r.body, m)) << m << "\n" << r.body;
        EXPECT_EQ(trades_csv(), stored) << c.content;
    }
    EXPECT_EQ(refreshes(), 0);
}

TEST_F(Trades, UnknownIdsOnEditAndUpdateGetTheNotFoundPage) {
    seed_trades(TRADES_HEADER + "2024-01-05,CBA,AX,AUD,,BUY,5,100,0,\n");
    const std::string stored = trades_csv();
    EXPECT_EQ(get("/trades/edit/424242").status, 404);
    EXPECT_EQ(post("/trades/edit/424242", valid_trade()).status, 404);
    auto r = post("/trades/update/424242", valid_trade());
    EXPECT_EQ(r.status, 404);
    // The update route serves the not-found page.
    EXPECT_TRUE(contains(r.body, "Page not found"));
    EXPECT_EQ(trades_csv(), stored);
}

TEST_F(Trades, OverlappingAddsAreAllKept) {
    // Eight clients each post four adds at once.
    constexpr int WRITERS = 8, EACH = 4;
    std::vector<std::future<void>> writers;
    for (int w = 0; w < WRITERS; ++w) {
        // Requests go through http_request directly, not send(), so no thread touches the shared
        // cookie_.
        writers.push_back(std::async(std::launch::async, [this, w] {
            for (int i = 0; i < EACH; ++i) {
                HttpClientRequest req;
                req.method = "POST";
                req.url = "http://127.0.0.1:" + std::to_string(port_) + "/addtrade";
                req.content_type = "application/x-www-form-urlencoded";
                // A distinct note per request lets the final count show that no add overwrote
                // another.
                req.body = encode(with(valid_trade(), "note", "w" + std::to_string(w) + "-" + std::to_string(i)));
                EXPECT_EQ(http_request(req).status, 302);
            }
        }));
    }
    for (auto& f : writers) f.get();
    const auto trades = _read_trades();
    EXPECT_EQ(trades.size(), static_cast<std::size_t>(WRITERS * EACH));
    std::set<std::string> notes;
    for (const auto& t : trades) notes.insert(t.note);
    // 32 distinct notes means every overlapping add survived.
    EXPECT_EQ(notes.size(), static_cast<std::size_t>(WRITERS * EACH));
}

}  // namespace
}  // namespace quillbrook::testing_ledger
