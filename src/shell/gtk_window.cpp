#include "shell/gtk_window.h"

#include <future>
#include <iostream>
#include <thread>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include "shell/bridge.h"

namespace quillbrook {

namespace {

// Attempts to load the first page while the server may still be starting, and the pause
// between them: up to ten seconds in all.
constexpr int LOAD_ATTEMPTS = 40;
constexpr guint RETRY_PAUSE_MS = 250;

// Defines window.desktop.api in our own pages. Each call goes to the native side as one JSON
// message and answers a promise that settles when the native side is done.
const char* BRIDGE_SCRIPT = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.desktop;
  if (!channel || window.desktop) return;
  function call(method, args) {
    try {
      return Promise.resolve(channel.postMessage(JSON.stringify({ method: method, args: args })));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  var api = Object.freeze({
    save_csv: function (fileType) { return call("save_csv", [String(fileType)]); },
    open_external: function (url) { return call("open_external", [String(url)]); }
  });
  Object.defineProperty(window, "desktop", {
    value: Object.freeze({ api: api }), writable: false, enumerable: false, configurable: false
  });
})();)JS";

std::string html_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string unreachable_page(const std::string& url) {
    const std::string u = html_escape(url);
    return R"(<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Quillbrook</title>
<style>
body{margin:0;font-family:system-ui,sans-serif;background:#f5f6f3;color:#1d2521;display:flex;
min-height:100vh;align-items:center;justify-content:center}
.box{max-width:520px;background:#fff;border:1px solid #dde2dc;border-radius:16px;padding:36px 32px;
box-shadow:0 4px 16px rgba(20,30,25,.06)}
h1{font-size:1.5rem;margin:0 0 12px}p{color:#5d6a63;line-height:1.5}
code{background:#eef1ec;border-radius:6px;padding:2px 6px}
a{display:inline-block;margin-top:8px;background:#2f5d50;color:#fff;padding:9px 16px;border-radius:9px;
text-decoration:none;font-weight:600}
</style></head><body><div class="box">
<h1>Quillbrook could not start</h1>
<p>The window could not reach Quillbrook's page server at <code>)" +
           u + R"(</code>. Another program may be using its port, or start-up failed; the details
are in the messages Quillbrook wrote on its standard error.</p>
<p>Close this window and start Quillbrook again. If the server is still starting, you can also try once more.</p>
<a href=")" + u + R"(">Try again</a>
</div></body></html>)";
}

// Queues `fn` for the main thread without waiting.
void post_to_main_thread(std::function<void()> fn) {
    auto* call = new std::function<void()>(std::move(fn));
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(data);
            (*f)();
            delete f;
            return G_SOURCE_REMOVE;
        },
        call);
}

class GtkDesktopWindow : public Frontend, public WindowHost, public SaveDialog {
public:
    explicit GtkDesktopWindow(DesktopWindowOptions options)
        : options_(std::move(options)), api_(*this, browser_, this, [this] { return server_url_; }, std::cout) {}

    ~GtkDesktopWindow() override = default;

    int run(const std::string& server_url) override {
        server_url_ = server_url;
        build();
        webkit_web_view_load_uri(view_, server_url_.c_str());
        gtk_main();
        return 0;
    }

    // WindowHost: safe from any thread.
    void load_url(const std::string& address) override {
        post_to_main_thread([this, address] {
            if (view_) webkit_web_view_load_uri(view_, address.c_str());
        });
    }

    // SaveDialog: called from a bridge worker thread; the dialog itself lives on the main thread.
    std::vector<std::string> choose_save_path(const std::string& suggested_name,
                                              const std::vector<FileFilter>& filters) override {
        auto done = std::make_shared<std::promise<std::vector<std::string>>>();
        auto result = done->get_future();
        post_to_main_thread([this, suggested_name, filters, done] { show_save_dialog(suggested_name, filters, done); });
        return result.get();
    }

private:
    using PathPromise = std::shared_ptr<std::promise<std::vector<std::string>>>;

    struct DialogState {
        GtkFileChooserNative* dialog;
        PathPromise done;
    };

    void show_save_dialog(const std::string& suggested_name, const std::vector<FileFilter>& filters,
                          PathPromise done) {
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save CSV File", GTK_WINDOW(window_),
                                                                   GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
        for (const FileFilter& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        auto* state = new DialogState{dialog, std::move(done)};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                             auto* s = static_cast<DialogState*>(data);
                             std::vector<std::string> paths;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                                 for (GSList* n = names; n; n = n->next) {
                                     paths.emplace_back(static_cast<char*>(n->data));
                                     g_free(n->data);
                                 }
                                 g_slist_free(names);
                             }
                             s->done->set_value(std::move(paths));
                             g_object_unref(s->dialog);
                             delete s;
                         }),
                         state);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void build() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
        GdkGeometry hints{};
        hints.min_width = options_.min_width;
        hints.min_height = options_.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

        // Nothing of the browsing session is kept on disk: the pages' only cookie carries
        // messages to the next page, and the server's signing key changes at every start.
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        WebKitUserContentManager* content = webkit_user_content_manager_new();

        // Content patterns name a host but no port; the message handler checks the full origin.
        const std::string own_pages = "http://127.0.0.1/*";
        const char* allow[] = {own_pages.c_str(), nullptr};
        WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "desktop", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::desktop", G_CALLBACK(on_bridge_message), this);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
        g_object_unref(content);
        g_object_unref(context);

        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
    }

    // --- the bridge ---------------------------------------------------------------------

    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<GtkDesktopWindow*>(data);
        self->handle_bridge_message(value, reply);
        return TRUE;
    }

    void handle_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        JSCContext* js = jsc_value_get_context(value);
        // Only our own pages have the bridge; a message from anywhere else is refused.
        const char* page = webkit_web_view_get_uri(view_);
        if (!page || !is_own_address(page, server_url_)) {
            webkit_script_message_reply_return_error_message(reply, "The desktop bridge serves Quillbrook's own pages only");
            return;
        }
        std::string method;
        std::string argument;
        try {
            char* text = jsc_value_to_string(value);
            auto message = nlohmann::json::parse(text ? text : "");
            g_free(text);
            method = message.at("method").get<std::string>();
            argument = message.at("args").at(0).get<std::string>();
        } catch (const std::exception&) {
            webkit_script_message_reply_return_error_message(reply, "Malformed bridge call");
            return;
        }

        if (method == "open_external") {
            try {
                api_.open_external(argument);
                reply_undefined(js, reply);
            } catch (const std::exception& e) {
                webkit_script_message_reply_return_error_message(reply, e.what());
            }
            return;
        }
        if (method != "save_csv") {
            webkit_script_message_reply_return_error_message(reply, "Unknown bridge method");
            return;
        }

        // The download may take up to its time-out and the dialog waits for the user: neither
        // holds up the window, so the call runs on a thread of its own and answers from there.
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        std::thread([this, js, reply, argument] {
            std::string failure;
            bool failed = false;
            try {
                api_.save_csv(argument);
            } catch (const std::exception& e) {
                failed = true;
                failure = e.what();
            } catch (...) {
                failed = true;
                failure = "save_csv failed";
            }
            post_to_main_thread([js, reply, failed, failure] {
                if (failed)
                    webkit_script_message_reply_return_error_message(reply, failure.c_str());
                else
                    reply_undefined(js, reply);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        }).detach();
    }

    static void reply_undefined(JSCContext* js, WebKitScriptMessageReply* reply) {
        JSCValue* undefined = jsc_value_new_undefined(js);
        webkit_script_message_reply_return_value(reply, undefined);
        g_object_unref(undefined);
    }

    // --- new windows and navigation -----------------------------------------------------

    static std::string request_uri(WebKitNavigationAction* action) {
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        return uri ? uri : "";
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* self = static_cast<GtkDesktopWindow*>(data);
        _on_new_window(self->api_, NewWindowRequest{request_uri(action), {}});
        return nullptr;  // no second window
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<GtkDesktopWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            _on_new_window(self->api_,
                           NewWindowRequest{request_uri(action), [decision] { webkit_policy_decision_ignore(decision); }});
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            // The window shows our own pages only: a plain link to another site goes to the browser.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const std::string uri = request_uri(action);
            const bool web = uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0;
            if (web && !is_own_address(uri, self->server_url_)) {
                webkit_policy_decision_ignore(decision);
                self->api_.open_external(uri);
                return TRUE;
            }
        }
        return FALSE;
    }

    // --- a server that is not there (yet) -----------------------------------------------

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
        auto* self = static_cast<GtkDesktopWindow*>(data);
        const std::string uri = failing_uri ? failing_uri : "";
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            return FALSE;  // an ignored or replaced navigation, not a failure
        if (!is_own_address(uri, self->server_url_)) return FALSE;

        const bool failed = self->options_.server_failed && self->options_.server_failed();
        if (!self->page_seen_ && !failed && self->attempts_ < LOAD_ATTEMPTS) {
            ++self->attempts_;
            auto* retry = new std::pair<GtkDesktopWindow*, std::string>(self, uri);
            g_timeout_add(RETRY_PAUSE_MS,
                          [](gpointer p) -> gboolean {
                              auto* r = static_cast<std::pair<GtkDesktopWindow*, std::string>*>(p);
                              webkit_web_view_load_uri(r->first->view_, r->second.c_str());
                              delete r;
                              return G_SOURCE_REMOVE;
                          },
                          retry);
            return TRUE;
        }
        spdlog::error("The window could not load {}: {}", uri, error ? error->message : "unknown error");
        self->attempts_ = 0;
        self->showing_message_ = true;
        webkit_web_view_load_alternate_html(self->view_, unreachable_page(self->server_url_).c_str(), uri.c_str(),
                                            nullptr);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkDesktopWindow*>(data);
        if (event != WEBKIT_LOAD_COMMITTED) return;
        if (self->showing_message_) {
            self->showing_message_ = false;  // our own message page, not the server's
            return;
        }
        self->page_seen_ = true;
        self->attempts_ = 0;
    }

    DesktopWindowOptions options_;
    SystemBrowser browser_;
    Api api_;
    std::string server_url_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    int attempts_ = 0;
    bool page_seen_ = false;
    bool showing_message_ = false;
};

}  // namespace

std::unique_ptr<Frontend> make_desktop_window(DesktopWindowOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkDesktopWindow>(std::move(options));
}

}  // namespace quillbrook
