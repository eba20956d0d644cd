#pragma once
// The web application: routes, rendering, flash messages, static files, error pages, the
// security checks of a loopback server and the after-response hooks. It knows nothing of the
// HTTP library; server.h puts it on a socket.
//
// A page file registers its routes like this:
//
//   void register_trade_routes(WebApp& app) {
//       app.get("/trades", "trades", [](Request& req) {
//           nlohmann::json values = {{"trades", ...}};
//           return req.render("trades.html", values);
//       });
//       app.post("/trades/delete/<int:trade_id>", "delete_trade_route", [](Request& req) {
//           std::int64_t id = req.int_param("trade_id");
//           ...
//           req.flash("Trade deleted.");
//           return redirect(req.url_for("trades"));
//       });
//   }

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/http.h"
#include "web/render.h"
#include "web/router.h"

namespace quillbrook {

// The HTTP layer refuses url-encoded form bodies longer than this (413), whatever the body limit.
constexpr std::size_t FORM_BODY_LIMIT = 8192;

struct WebAppOptions {
    std::filesystem::path templates_dir;
    std::filesystem::path static_dir;
    std::string signing_key;                          // signs the flash cookie; must not be empty
    std::size_t max_body_bytes = 16 * 1024 * 1024;   // larger requests get 413
};

// One entry of the navigation shared by all pages.
struct NavItem {
    std::string label;
    std::string href;
};
extern const std::vector<NavItem> NAVIGATION;

class WebApp {
public:
    using AfterResponseHook = std::function<void(Response&)>;

    explicit WebApp(WebAppOptions options);

    // Route registration. Patterns: "/trades/edit/<int:trade_id>", "/holdings/<ticker>".
    void get(const std::string& pattern, const std::string& name, Handler handler);
    void post(const std::string& pattern, const std::string& name, Handler handler);
    void route(const std::vector<std::string>& methods, const std::string& pattern, const std::string& name,
               Handler handler);
    std::string url_for(const std::string& name, const std::map<std::string, std::string>& params = {}) const;
    const Router& router() const { return router_; }

    // Hooks run on every response before it is sent, error pages included.
    void add_after_response(AfterResponseHook hook);

    // The loopback port the server listens on; requests must name it in their Host header.
    void set_port(int port);
    int port() const { return port_.load(); }

    // Handles one request from start to end; never throws.
    Response handle(Request& request);
    // The answer to a request that the HTTP layer refused before routing (413, 400, ...).
    Response handle_error(Request& request, int status);

    // Renders a page: the page's values plus the layout's own (flashed messages, navigation).
    Response render(Request& request, const std::string& template_name, const nlohmann::json& values,
                    int status = 200);
    // The error pages: "404.html", "500.html", and "error.html" for other statuses.
    Response page_not_found(Request& request);
    Response internal_error(Request& request);
    Response error_page(Request& request, int status, const std::string& message);

    const WebAppOptions& options() const { return options_; }

private:
    Response dispatch(Request& request);
    Response serve_static(Request& request, const std::string& relative);
    void finish(Request& request, Response& response);

    WebAppOptions options_;
    TemplateRenderer renderer_;
    Router router_;
    std::vector<AfterResponseHook> after_response_;
    std::atomic<int> port_{0};
};

// Title for a status code ("Not Found", ...).
std::string status_title(int status);

}  // namespace quillbrook
