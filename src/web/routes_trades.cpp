#include "web/routes.h"

namespace quillbrook {

void register_trade_routes(WebApp& app) {
    app.get("/trades", "trades", placeholder_page("The trade list"));
    app.route({"GET", "POST"}, "/addtrade", "add_trade", placeholder_page("Adding a trade"));
    app.route({"GET", "POST"}, "/trades/edit/<int:trade_id>", "edit_trade", placeholder_page("Editing a trade"));
    app.post("/trades/update/<int:trade_id>", "update_trade", placeholder_page("Editing a trade"));
    app.post("/trades/delete/<int:trade_id>", "delete_trade_route", placeholder_page("Deleting a trade"));
    app.get("/downloadtrades", "download_trades", placeholder_page("Downloading trades"));
    app.post("/uploadtrades", "upload_trades", placeholder_page("Uploading trades"));
}

}  // namespace quillbrook
