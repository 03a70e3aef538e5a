// The native window on GTK 3 and WebKitGTK.
//
// The web view asks for every page, script, picture and API call through the
// "zedad" scheme; its handler turns each request into a desktop::Request and
// hands it to the Server's request gate on a worker thread, so a long poll or
// an open picker never holds up the window. The answers come back to the main
// thread, the only one that may touch GTK or WebKit objects.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/file_filter.h"
#include "app/icon.h"
#include "app/ui_desktop.h"
#include "app/webview_policy.h"
#include "base/log.h"
#include "desktop/http.h"
#include "desktop/server.h"
#include "desktop/workers.h"

namespace app {

namespace {

constexpr char kTitle[] = "AI Velmora 玩法社区";
constexpr char kProgramName[] = "ai-velmora-zedad";
constexpr int kWidth = 1280, kHeight = 860;
constexpr int kMinWidth = 980, kMinHeight = 680;
// The pages' own background (#0c0c0d), shown until they paint.
constexpr GdkRGBA kBackground{12 / 255.0, 12 / 255.0, 13 / 255.0, 1.0};
constexpr char kBusyTitle[] = "正在操作设备 / Device busy";
constexpr char kBusyMessage[] =
    "请等待刷机或恢复出厂完成后再关闭窗口，否则设备可能无法启动。\n"
    "Wait for flashing or the factory restore to finish before closing.";
// Threads that hand the view's requests to the server. The server never
// blocks them (slow routes run on its own queues, long polls are parked), so
// two keep the main thread free the way the listener's I/O threads do.
constexpr int kRequestThreads = 2;

struct Shell {
  desktop::Server* server = nullptr;
  WindowHooks hooks;
  WindowOptions options;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* busy = nullptr;  // the busy dialog while it shows
  desktop::WorkQueue requests{"window-requests", kRequestThreads};
  desktop::WorkQueue opener{"window-opener", 1};  // links leaving the window
  std::mutex picker_mu;  // one file dialog at a time
};

bool jobActive(const Shell& s) { return s.hooks.JobActive && s.hooks.JobActive(); }

// ---- running code on the main thread -------------------------------------------

// Runs `fn` on the main thread and waits for its result. On the main thread
// itself it runs at once.
template <typename T>
T onMainThread(std::function<T()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  struct Call {
    std::function<T()> fn;
    std::promise<T> done;
  };
  auto* call = new Call{std::move(fn), {}};
  std::future<T> result = call->done.get_future();
  g_main_context_invoke(
      nullptr,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        c->done.set_value(c->fn());
        return G_SOURCE_REMOVE;
      },
      call);
  return result.get();
}

// Posts `fn` to the main thread without waiting.
void postToMain(std::function<void()> fn) {
  auto* call = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      call, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- the page scheme ---------------------------------------------------------------

void finishRequest(WebKitURISchemeRequest* request, desktop::Response resp) {
  std::string body;
  if (!resp.head_only) {
    if (resp.file) {
      if (!resp.file->ReadAll(&body)) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "read failed");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
      }
    } else {
      body = std::string(desktop::BodyBytes(resp));
    }
  }
  const gsize size = body.size();
  GBytes* bytes = g_bytes_new_take(g_memdup2(body.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, resp.status,
                                        std::string(desktop::StatusText(resp.status)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : resp.headers.all()) {
    // The stream's length is the body's; a HEAD reply keeps the GET's length.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0 && !resp.head_only) continue;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  const std::string type = resp.headers.Get("Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Reads a request body of at most desktop::kMaxBodyBytes; false when it is
// longer (the rest is not read).
bool readBody(GInputStream* in, std::string* out) {
  if (in == nullptr) return true;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) return true;
    if (out->size() + static_cast<size_t>(n) > desktop::kMaxBodyBytes) return false;
    out->append(buf, static_cast<size_t>(n));
  }
}

void refuseRequest(WebKitURISchemeRequest* request) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not allowed");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void onPageRequest(WebKitURISchemeRequest* request, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  // Only our own view, and only our own host, reach the gate.
  auto target = PageTarget(webkit_uri_scheme_request_get_uri(request));
  if (webkit_uri_scheme_request_get_web_view(request) != s.view || !target) {
    refuseRequest(request);
    return;
  }
  desktop::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.target = *target;
  if (!desktop::SplitTarget(req.target, &req.path, &req.query)) {
    desktop::Response bad;
    desktop::PlainError(&bad, 400, "Bad Request");
    finishRequest(request, std::move(bad));
    return;
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h,
        +[](const char* name, const char* value, gpointer out) {
          static_cast<desktop::Headers*>(out)->Add(name, value);
        },
        &req.headers);
  }
  // Replies go to the view as they are: it does not unpack compressed ones
  // from a scheme handler.
  req.headers.Del("Accept-Encoding");
  // The body is in memory already (the view hands it over whole); reading it
  // here keeps the stream on the thread that owns it.
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  req.body_too_large = !readBody(body, &req.body);
  if (body) g_object_unref(body);
  if (req.body_too_large) req.body.clear();

  g_object_ref(request);
  s.requests.Post([&s, request, req = std::move(req)]() {
    s.server->ServeHTTP(req, [request](desktop::Response resp) {
      // The reply may come later and from any thread (long polls).
      auto held = std::make_shared<desktop::Response>(std::move(resp));
      postToMain([request, held] {
        finishRequest(request, std::move(*held));
        g_object_unref(request);
      });
    });
  });
}

// ---- native actions ------------------------------------------------------------------

struct PickSpec {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title;
  std::string start;  // folder to open in; the toolkit's choice when empty
  std::string filter_name;
  std::vector<std::string> patterns;
};

std::string parentOf(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string out = dir;
  g_free(dir);
  return out;
}

// Shows one file dialog attached to the window and waits for the answer: the
// chosen path as the system spells it, or empty when cancelled.
base::Result<std::string> pick(Shell& s, PickSpec spec) {
  std::lock_guard one(s.picker_mu);
  std::promise<std::string> answer;
  std::future<std::string> chosen = answer.get_future();
  auto show = [&s, &spec, &answer]() -> bool {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        spec.title.c_str(), s.window, spec.action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (!spec.start.empty()) gtk_file_chooser_set_current_folder(chooser, spec.start.c_str());
    if (!spec.patterns.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, spec.filter_name.c_str());
      for (const auto& p : spec.patterns) {
        gtk_file_filter_add_pattern(filter, CaselessPattern(p).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    struct Wait {
      std::promise<std::string>* answer;
    };
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = f;
              g_free(f);
            }
          }
          static_cast<Wait*>(data)->answer->set_value(std::move(path));
          g_object_unref(d);
        }),
        new Wait{&answer}, +[](gpointer data, GClosure*) { delete static_cast<Wait*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return true;
  };
  onMainThread<bool>(show);
  if (g_main_context_is_owner(g_main_context_default())) {
    // Called on the main thread: keep the loop turning until the answer.
    while (chosen.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  return chosen.get();
}

base::Error openOutside(Shell& s, const std::string& url) {
  if (!IsWebAddress(url)) return base::Error::New("not a web address: " + url);
  return onMainThread<base::Error>([&s, &url]() -> base::Error {
    GError* err = nullptr;
    if (!gtk_show_uri_on_window(s.window, url.c_str(), GDK_CURRENT_TIME, &err)) {
      base::Error e = base::Error::New(std::string("open ") + url + ": " +
                                       (err ? err->message : "failed"));
      if (err) g_error_free(err);
      return e;
    }
    return base::Error();
  });
}

// The one window of the process: its pickers are handed out before the
// Server is built, and the window they attach to comes with RunUI.
Shell& theShell() {
  static Shell* shell = new Shell();  // lives until the process ends
  return *shell;
}

// ---- closing and quitting ---------------------------------------------------------------

void showBusy(Shell& s) {
  if (s.busy != nullptr) {
    gtk_window_present(GTK_WINDOW(s.busy));
    return;
  }
  const std::string message = kBusyMessage;
  GtkWidget* d = gtk_message_dialog_new(s.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                        GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", kBusyTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), kBusyTitle);
  s.busy = d;
  g_signal_connect(d, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Shell*>(data)->busy = nullptr;
                   }),
                   &s);
  gtk_widget_show(d);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  if (!jobActive(s)) return FALSE;  // the window goes, and with it the application
  base::Log("close refused: a device job is running");
  showBusy(s);
  return TRUE;
}

void requestQuit(Shell& s) {
  if (jobActive(s)) {
    base::Log("quit refused: a device job is running");
    return;
  }
  g_application_quit(G_APPLICATION(s.app));
}

void requestClose(Shell& s) {
  // The same road as the close button: a delete event, which the guard sees.
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(s.window))));
  ev->any.send_event = TRUE;
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

// ---- the web view ---------------------------------------------------------------------------

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationRequest r;
  r.uri = uri ? uri : "";
  r.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  r.link_clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  r.user_gesture = webkit_navigation_action_is_user_gesture(action);
  switch (DecideNavigation(r)) {
    case Navigation::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::kOpenOutside: {
      webkit_policy_decision_ignore(decision);
      std::string url = r.uri.data();
      // OpenURL waits for the system's opener: keep it off the main thread
      // and off the request threads.
      s.opener.Post([&s, url] {
        const auto& open = s.server->config().Native.OpenURL;
        base::Error err = open ? open(url) : base::Error::New("no opener for " + url);
        if (err) base::Log(err.message());
      });
      break;
    }
    case Navigation::kRefuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// Leaves only the editing entries of the context menu: the others would open
// links, pictures or frames in windows of their own, or save them.
gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
      case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
      case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Nothing left: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  base::Log(reason == WEBKIT_WEB_PROCESS_CRASHED ? "web view: the page process crashed; reloading"
                                                 : "web view: the page process ended; reloading");
  webkit_web_view_load_uri(view, kStartURL);
}

WebKitWebContext* makeContext(Shell& s) {
  WebKitWebsiteDataManager* data = nullptr;
  if (!s.options.DataDir.empty()) {
    const std::string base = s.options.DataDir + "/data", cache = s.options.DataDir + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The pages come from memory: no cache of pages gone by is worth its RAM.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, kPageScheme, onPageRequest, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // Secure, so that the pages get the features of a secure origin; CORS-
  // enabled, so that their fetch calls to themselves work.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  g_signal_connect(ctx, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     webkit_download_cancel(d);
                   }),
                   nullptr);
  if (s.options.Automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(
        ctx, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, kProgramName);
          webkit_application_info_set_version(info, 0, 8, 0);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          // The session drives the one view the window has.
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> GtkWidget* {
                             return GTK_WIDGET(static_cast<Shell*>(d)->view);
                           }),
                           data);
        }),
        &s);
  }
  return ctx;
}

WebKitWebView* makeView(Shell& s, WebKitWebContext* ctx) {
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "enable-page-cache", FALSE,
      "enable-html5-database", FALSE, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings",
                                            settings, "is-controlled-by-automation",
                                            s.options.Automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  webkit_web_view_set_background_color(view, &kBackground);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &s);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), &s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), &s);
  // window.close() of a page closes nothing: the window is the user's.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) {}), nullptr);
  return view;
}

void setIcons() {
  GdkPixbuf* full = nullptr;
  GInputStream* in = g_memory_input_stream_new_from_data(AppIcon().data(),
                                                         static_cast<gssize>(AppIcon().size()), nullptr);
  full = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  g_object_unref(in);
  if (full == nullptr) return;
  GList* list = nullptr;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    list = g_list_append(list, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
  }
  g_object_unref(full);
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

void onActivate(GtkApplication* app, gpointer data) {
  Shell& s = *static_cast<Shell*>(data);
  if (s.window != nullptr) {
    gtk_window_present(s.window);
    return;
  }
  setIcons();
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window.zedad-main { background-color: #0c0c0d; }", -1,
                                  nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  s.window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(s.window)), "zedad-main");
  gtk_window_set_title(s.window, kTitle);
  gtk_window_set_default_size(s.window, kWidth, kHeight);
  GdkGeometry min{};
  min.min_width = kMinWidth;
  min.min_height = kMinHeight;
  gtk_window_set_geometry_hints(s.window, nullptr, &min, GDK_HINT_MIN_SIZE);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(onDelete), &s);

  WebKitWebContext* ctx = makeContext(s);
  s.view = makeView(s, ctx);
  g_object_unref(ctx);  // the view holds it
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));

  // Keyboard: Ctrl+Q asks to quit, Ctrl+W to close the window; both pass
  // the guard.
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                     requestQuit(*static_cast<Shell*>(d));
                   }),
                   &s);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  g_object_unref(quit);
  GSimpleAction* close = g_simple_action_new("close", nullptr);
  g_signal_connect(close, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                     requestClose(*static_cast<Shell*>(d));
                   }),
                   &s);
  g_action_map_add_action(G_ACTION_MAP(s.window), G_ACTION(close));
  g_object_unref(close);
  const char* quit_keys[] = {"<Primary>q", nullptr};
  const char* close_keys[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quit_keys);
  gtk_application_set_accels_for_action(app, "win.close", close_keys);

  webkit_web_view_load_uri(s.view, kStartURL);
  gtk_widget_show_all(GTK_WIDGET(s.window));
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
}

}  // namespace

bool HasNativeWindow() { return true; }

desktop::Shell WindowShell(desktop::Shell base) {
  Shell* s = &theShell();
  base.ChooseDir = [s](const std::string& title, const std::string& start) {
    PickSpec spec;
    spec.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    spec.title = title;
    if (!start.empty()) spec.start = parentOf(start);
    return pick(*s, std::move(spec));
  };
  base.ChooseFile = [s](const std::string& title) {
    PickSpec spec;
    spec.title = title;
    spec.filter_name = "Firmware (*.bin)";
    spec.patterns = {"*.bin"};
    return pick(*s, std::move(spec));
  };
  base.ChooseImage = [s](const std::string& title) {
    PickSpec spec;
    spec.title = title;
    spec.filter_name = "Images (*.png;*.jpg;*.jpeg;*.webp;*.gif;*.bmp;*.heic)";
    spec.patterns = {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.gif", "*.bmp", "*.heic"};
    return pick(*s, std::move(spec));
  };
  if (!base.OpenURL) {
    base.OpenURL = [s](const std::string& url) { return openOutside(*s, url); };
  }
  return base;
}

base::Error RunUI(desktop::Server& server, const WindowHooks& hooks, const WindowOptions& options) {
  g_set_prgname(kProgramName);
  g_set_application_name(kTitle);
  if (!gtk_init_check(nullptr, nullptr)) {
    return base::Error::New("cannot open the display for the window (start with -headless to "
                            "serve the pages to a browser instead)");
  }
  Shell* s = &theShell();
  s->server = &server;
  s->hooks = hooks;
  s->options = options;

  // No application id: the instance lock already keeps one program per state
  // folder, and an id would tie the start to a session bus.
  s->app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(s->app, "activate", G_CALLBACK(onActivate), s);
  g_signal_connect(s->app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer d) {
                     auto* shell = static_cast<Shell*>(d);
                     if (shell->hooks.OnShutdown) shell->hooks.OnShutdown();
                   }),
                   s);
  // A terminal's Ctrl+C or the session's SIGTERM is a quit request like any
  // other: refused while a device job runs.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(sig, +[](gpointer d) -> gboolean {
      requestQuit(*static_cast<Shell*>(d));
      return G_SOURCE_CONTINUE;
    }, s);
  }
  char* argv[] = {const_cast<char*>(kProgramName), nullptr};
  int status = g_application_run(G_APPLICATION(s->app), 1, argv);
  if (status != 0) return base::Error::New("the window ended with status " + std::to_string(status));
  return base::Error();
}

}  // namespace app
