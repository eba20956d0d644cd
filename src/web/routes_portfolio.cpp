#include "web/routes.h"

namespace quillbrook {

void register_portfolio_routes(WebApp& app) {
    app.get("/portfolio", "portfolio", placeholder_page("The portfolio overview"));
}

}  // namespace quillbrook
