#include "web/routes.h"

namespace quillbrook {

void register_holdings_routes(WebApp& app) {
    app.get("/holdings", "holdings", placeholder_page("The holdings page"));
    app.get("/holdings/<ticker>", "holding_detail", placeholder_page("The holding details page"));
}

}  // namespace quillbrook
