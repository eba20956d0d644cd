#include "web/routes.h"

namespace quillbrook {

void register_income_routes(WebApp& app) {
    app.get("/incomes", "incomes", placeholder_page("The income list"));
    app.route({"GET", "POST"}, "/addincome", "add_income", placeholder_page("Adding an income"));
    app.route({"GET", "POST"}, "/incomes/edit/<int:income_id>", "edit_income", placeholder_page("Editing an income"));
    app.post("/incomes/update/<int:income_id>", "update_income", placeholder_page("Editing an income"));
    app.post("/incomes/delete/<int:income_id>", "delete_income_route", placeholder_page("Deleting an income"));
    app.get("/downloadincomes", "download_incomes", placeholder_page("Downloading incomes"));
    app.post("/uploadincomes", "upload_incomes", placeholder_page("Uploading incomes"));
}

}  // namespace quillbrook
