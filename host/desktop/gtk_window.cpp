// The window on GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <mutex>
#include <utility>

#include "core/util/json.h"
#include "host/assets/assets.h"
#include "host/desktop/app_url.h"
#include "host/desktop/gtk_page_script.h"
#include "host/desktop/window.h"

namespace kivora::desktop {

namespace {

// Functions handed to the GTK thread from other threads. Once the window is
// gone the queue is closed and later posts are dropped.
class UiQueue {
 public:
  // Only the first post after a drain schedules an idle callback; later posts join that batch. The
  // idle source owns a heap shared_ptr to the queue, freed by its destroy notify, so the queue
  // lives until the drain runs even if the window is gone by then.
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
    auto* self = new std::shared_ptr<UiQueue>(self_.lock());
    g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, self,
                    [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
  }
  // `dropped` is declared before the lock guard, so the lock is released before the dropped
  // functions are destroyed. Their destructors may post again, as PendingReply's does, and such
  // posts take the non-recursive mutex and are then refused because closed_ is set.
  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  static std::shared_ptr<UiQueue> create() {
    auto q = std::make_shared<UiQueue>();
    q->self_ = q;
    return q;
  }

 private:
  // The batch is swapped out under the lock and run without it, so a function may post again. That
  // post starts a new batch with a new idle source, because scheduled_ was cleared. Returning
  // G_SOURCE_REMOVE runs each idle source only once.
  static gboolean drain(gpointer p) {
    auto& q = **static_cast<std::shared_ptr<UiQueue>*>(p);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(q.mu_);
      batch.swap(q.items_);
      q.scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }
  std::mutex mu_;
  std::deque<std::function<void()>> items_;
  bool scheduled_ = false;
  bool closed_ = false;
  // Weak, so the queue does not own itself; post turns it into a strong reference only for the
  // idle source.
  std::weak_ptr<UiQueue> self_;
};

// One waiting script message reply. WebKit objects are touched only on the
// GTK thread, so both the answer and the release travel there.
struct PendingReply {
  // Takes its own references on the WebKit reply and on the JavaScript context, so both stay valid
  // however long the core takes to answer.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<UiQueue> q)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), ui(std::move(q)) {}
  // May run on the core thread, where the answer callback is dropped. The unrefs are therefore
  // posted to the GTK thread, because WebKit objects are touched only there.
  ~PendingReply() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    ui->post([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::shared_ptr<UiQueue> ui;
};

// Keeps the type before any parameters, e.g. "text/html; charset=utf-8" gives "text/html", and
// trims the trailing spaces left before the ';'.
std::string mimeOnly(const std::string& contentType) {
  std::string mime = contentType.substr(0, contentType.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  return mime;
}

// Every load that is not one of the built-in files (or an inline data: or
// blob: resource of the page) is blocked before it leaves the web view.
constexpr const char* kFilterId = "kivora-app-only-1";
// The rules apply in order: block everything, then exempt the app scheme, data: and blob:. A
// filter stored under kFilterId is reused as is, so changing these rules needs a new id.
constexpr const char* kFilterRules = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^kivora://app/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}}
])";

// Owns the WebKit context, content manager, filter store and GTK window. Apart from post, every
// call is expected on the GTK thread. The page loads only after the request filter step in build
// has finished.
class GtkAppWindow final : public AppWindow {
 public:
  GtkAppWindow(WindowConfig config, WindowEvents events) : config_(std::move(config)), events_(std::move(events)) {}

  // The queue is closed first, so posts made during teardown are dropped. The signal sources are
  // removed so that a signal cannot call close on a freed object, and destroying the widget runs
  // onDestroy.
  ~GtkAppWindow() override {
    ui_->close();
    for (guint id : signalSources_) g_source_remove(id);
    if (window_) gtk_widget_destroy(window_);
    g_clear_object(&filterStore_);
    g_clear_object(&content_);
    g_clear_object(&context_);
  }

  Status build();

  // If the window was destroyed before run, gtk_main is not entered, because nothing would quit
  // it.
  Status run() override {
    if (!closed_) gtk_main();
    return okStatus();
  }

  void post(std::function<void()> fn) override { ui_->post(std::move(fn)); }

  // The line is passed as a JavaScript string literal made by the JSON encoder: e.g.
  // {"event":"app"} becomes "{\"event\":\"app\"}". The guard keeps a page without the bridge
  // object from throwing.
  void deliver(const std::string& line) override {
    if (!view_) return;
    const std::string js =
        "window.__kivoraDesktop&&window.__kivoraDesktop.deliver(" + Json(line).dump() + ")";
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // The script is treated as a function body. Its result or error is reported through onProbeDone,
  // which receives this window as its user data.
  void runProbe(const std::string& script) override {
    if (!view_) return;
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        &GtkAppWindow::onProbeDone, this);
  }

  // Closes as the close button would; the resulting destroy signal runs onDestroy.
  void close() override {
    if (window_ && !closed_) gtk_window_close(GTK_WINDOW(window_));
  }

 private:
  static void onAppRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static gboolean onBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self);
  static gboolean onHostMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self);
  static gboolean onSaveMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onPrint(WebKitWebView*, WebKitPrintOperation* operation, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static void onProbeDone(GObject* view, GAsyncResult* result, gpointer self);
  static void onFilterLoaded(GObject* store, GAsyncResult* result, gpointer self);
  static void onFilterSaved(GObject* store, GAsyncResult* result, gpointer self);
  void onNotice(const Json& msg);
  void trace(const char* step) const {
    if (events_.onTrace) events_.onTrace(step);
  }
  void useFilter(WebKitUserContentFilter* filter);
  void loadStart();
  // True only while the current document is an address of the built-in UI; the message handlers
  // refuse everything else.
  bool fromApp() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && appPath(uri).has_value();
  }

  WindowConfig config_;
  WindowEvents events_;
  // Shared so that PendingReply objects and idle sources can keep the queue alive after the window
  // is gone.
  std::shared_ptr<UiQueue> ui_ = UiQueue::create();
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitUserContentFilterStore* filterStore_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // GLib source ids of the SIGINT and SIGTERM handlers, removed in the destructor.
  std::vector<guint> signalSources_;
  // Set once by onDestroy; it stops run from entering the main loop and makes a second destroy a
  // no-op.
  bool closed_ = false;
  // Guards loadStart so that the start page is requested only once.
  bool started_ = false;
};

// Serves only GET and HEAD, though a request with no method passes too. Unknown routes get the
// page shell from findAsset, as the tests show, so a miss here is reported as damaged files.
void GtkAppWindow::onAppRequest(WebKitURISchemeRequest* request, gpointer) {
  auto failWith = [request](const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0)
    return failWith("the built-in files are read-only");
  auto path = appPath(webkit_uri_scheme_request_get_uri(request));
  if (!path) return failWith("not an address of the built-in files");
  auto asset = assets::findAsset(*path);
  if (!asset) return failWith("the built-in files are damaged");

  // The body is moved into a heap string that the GBytes owns and deletes through its free
  // function when WebKit drops the last reference, so the bytes are not copied.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mimeOnly(asset->contentType).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The response holds the stream and the stream holds the bytes, so these unrefs drop only this
  // function's references.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Navigation is allowed only to addresses of the built-in UI; everything else is ignored,
// including outside links that the page script did not catch.
gboolean GtkAppWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && appPath(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The one window is all there is; outside links go through the opener.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // Other decision types, such as responses, keep WebKit's default handling.
      return FALSE;
  }
}

// Refuses a message from any page other than the built-in UI, a value that is not a string, or a
// window with no request handler. The answer callback may run on the core thread; it posts the
// answer to the GTK thread and drops it if the queue is gone. Returning TRUE tells WebKit that the
// reply will be given, possibly later.
gboolean GtkAppWindow::onBridgeMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer p) {
  auto* self = static_cast<GtkAppWindow*>(p);
  if (!self->fromApp() || !jsc_value_is_string(value) || !self->events_.onRequest) {
    webkit_script_message_reply_return_error_message(reply, "command not allowed");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string line(text ? text : "");
  g_free(text);
  // Shared so that every copy of the callback shares one set of references; the last copy to go
  // releases them through PendingReply's posted unrefs.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), self->ui_);
  // Weak, so a callback held by the core does not keep the queue alive.
  std::weak_ptr<UiQueue> ui = self->ui_;
  self->events_.onRequest(std::move(line), [pending, ui](const std::string& answer) {
    auto q = ui.lock();
    if (!q) return;
    q->post([pending, answer] {
      JSCValue* v = jsc_value_new_string(pending->context, answer.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
  });
  return TRUE;
}

namespace {

// A file the page asked to save, waiting for the operator's choice in the
// system's save dialog.
struct SaveJob {
  // Owns one reference each on the reply and the context, taken in onSaveMessage; they are
  // released when onSaveResponse destroys the job on the GTK thread.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string text;
  ~SaveJob() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  void answer(const Json& result) {
    const std::string line = result.dump();
    JSCValue* v = jsc_value_new_string(context, line.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

// Takes ownership of the job. Any response other than accept, including closing the dialog,
// answers {"saved": false}.
void onSaveResponse(GtkDialog* dialog, gint response, gpointer p) {
  std::unique_ptr<SaveJob> job(static_cast<SaveJob*>(p));
  if (response != GTK_RESPONSE_ACCEPT) {
    job->answer(Json{{"saved", false}});
    gtk_widget_destroy(GTK_WIDGET(dialog));
    return;
  }
  // The chosen name is read before the dialog is destroyed.
  gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  GError* error = nullptr;
  // Written to a temporary file beside it and renamed: a failure leaves any
  // earlier file whole.
  if (!path || !g_file_set_contents(path, job->text.data(), static_cast<gssize>(job->text.size()), &error)) {
    // The error text comes from the failed write, or says that no file was chosen when the path is
    // null.
    job->answer(Json{{"saved", false}, {"error", error ? error->message : "no file was chosen"}});
    g_clear_error(&error);
  } else {
    job->answer(Json{{"saved", true}, {"path", path}});
    std::printf("[desktop] saved %zu bytes\n", job->text.size());
    std::fflush(stdout);
  }
  g_free(path);
}

// The name the dialog suggests: the page's name without any folder part or
// control character, or a plain default.
std::string suggestedName(const std::string& name) {
  // Keeps only what follows the last '/' or '\', e.g. "dir/sub\\day.csv" gives "day.csv", then
  // drops bytes below 0x20. Bytes from 0x80 upward, as in UTF-8 names, are kept because of the
  // unsigned cast.
  std::string out;
  for (char c : name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1))
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  // An empty name, ".", or ".." would name no usable file, so the default is suggested instead.
  if (out.empty() || out == "." || out == "..") out = "export.csv";
  return out;
}

}  // namespace

// Expects JSON with a string name and text; the title is optional. The dialog opens modal over the
// window, starting in the Documents folder if it exists and in the home folder otherwise. The
// answer comes later from onSaveResponse, which is why the reply reference goes into the job.
gboolean GtkAppWindow::onSaveMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer p) {
  auto* self = static_cast<GtkAppWindow*>(p);
  if (!self->fromApp() || !jsc_value_is_string(value) || !self->window_) {
    webkit_script_message_reply_return_error_message(reply, "command not allowed");
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  Json msg = Json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string() || !msg.contains("text") ||
      !msg["text"].is_string()) {
    webkit_script_message_reply_return_error_message(reply, "a file to save needs a name and a text");
    return TRUE;
  }
  const std::string title = msg.value("title", "");
  // The button labels come from GTK's own translation domain "gtk30", so they follow the system
  // language.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), GTK_WINDOW(self->window_),
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, g_dgettext("gtk30", "_Cancel"),
                                                  GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Save"),
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Choosing an existing file asks before overwriting it.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  gtk_file_chooser_set_current_folder(chooser, documents && g_file_test(documents, G_FILE_TEST_IS_DIR)
                                                   ? documents
                                                   : g_get_home_dir());
  gtk_file_chooser_set_current_name(chooser, suggestedName(msg["name"].get<std::string>()).c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* job = new SaveJob{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                          msg["text"].get<std::string>()};
  g_signal_connect(dialog, "response", G_CALLBACK(onSaveResponse), job);
  gtk_widget_show(dialog);
  std::printf("[desktop] save dialog: %s\n", title.c_str());
  std::fflush(stdout);
  return TRUE;
}

// The page's window.print(): the system's print dialog over the window, the
// page laid out by its print stylesheet (the receipt, the report). With
// KIVORA_DESKTOP_PRINT_TO set (the desktop test) the page goes straight to
// that PDF file through GTK's file printer instead.
gboolean GtkAppWindow::onPrint(WebKitWebView*, WebKitPrintOperation* operation, gpointer p) {
  // Returning TRUE takes printing over from WebKit, both for the dialog path and for the
  // PDF-to-file path below.
  auto* self = static_cast<GtkAppWindow*>(p);
  const char* to = g_getenv("KIVORA_DESKTOP_PRINT_TO");
  if (!to || !*to) {
    std::printf("[desktop] print dialog\n");
    std::fflush(stdout);
    webkit_print_operation_run_dialog(operation, self->window_ ? GTK_WINDOW(self->window_) : nullptr);
    return TRUE;
  }
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  // The output setting needs a file: URI, so the path from the environment is converted first.
  gchar* uri = g_filename_to_uri(to, nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  g_free(uri);
  webkit_print_operation_set_print_settings(operation, settings);
  g_object_unref(settings);
  // The operation outlives this signal while it prints.
  g_object_ref(operation);
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
                     std::fprintf(stderr, "warn: [desktop] printing failed: %s\n", error ? error->message : "unknown");
                   }),
                   nullptr);
  // Drops the extra reference taken above, once printing has finished.
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer) {
                     std::printf("[desktop] printed\n");
                     std::fflush(stdout);
                     g_object_unref(op);
                   }),
                   nullptr);
  webkit_print_operation_print(operation);
  return TRUE;
}

// Notices need no answer; WebKit resolves the page's promise with undefined.
gboolean GtkAppWindow::onHostMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                     gpointer p) {
  // Only a string from the built-in UI is read. Text that fails to parse becomes a discarded
  // value, which onNotice ignores because it is not an object.
  auto* self = static_cast<GtkAppWindow*>(p);
  if (self->fromApp() && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    self->onNotice(Json::parse(text ? text : "", nullptr, false));
    g_free(text);
  }
  return FALSE;
}

// If a message has both keys, "open" wins. The address is checked again with isExternalUrl here,
// because the page script's test runs only inside the page.
void GtkAppWindow::onNotice(const Json& msg) {
  if (!msg.is_object()) return;
  if (auto it = msg.find("open"); it != msg.end() && it->is_string()) {
    const std::string url = it->get<std::string>();
    if (!isExternalUrl(url)) return;
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &error)) {
      std::fprintf(stderr, "warn: [desktop] could not open the address: %s\n", error ? error->message : "unknown");
      g_clear_error(&error);
    }
    return;
  }
  if (auto it = msg.find("ready"); it != msg.end() && it->is_string() && events_.onReady)
    events_.onReady(it->get<std::string>());
}

void GtkAppWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* self = static_cast<GtkAppWindow*>(p);
  // A committed load is a new document, which makes the bridge start a new page connection.
  if (event == WEBKIT_LOAD_COMMITTED && self->events_.onPageStart) self->events_.onPageStart();
  if (event == WEBKIT_LOAD_FINISHED) {
    self->trace("page loaded");
    if (self->events_.onPageLoaded) self->events_.onPageLoaded();
  }
}

// The pointers are cleared first, so later deliver, runProbe or close calls do nothing. closed_
// keeps a second destroy from notifying twice, and quitting gtk_main lets run return.
void GtkAppWindow::onDestroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkAppWindow*>(p);
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->closed_) return;
  self->closed_ = true;
  if (self->events_.onClosed) self->events_.onClosed();
  gtk_main_quit();
}

// Turns the probe's result into JSON text. A result with no JSON form gives "null", and an error
// gives {"error": message}.
void GtkAppWindow::onProbeDone(GObject* view, GAsyncResult* result, gpointer p) {
  auto* self = static_cast<GtkAppWindow*>(p);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string out;
  if (!value) {
    out = Json({{"error", error ? error->message : "unknown"}}).dump();
    g_clear_error(&error);
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    out = json ? json : "null";
    g_free(json);
    g_object_unref(value);
  }
  if (self->events_.onProbe) self->events_.onProbe(out);
}

// A filter already compiled and stored under kFilterId is reused. Otherwise the rules are compiled
// and saved, and onFilterSaved continues from there.
void GtkAppWindow::onFilterLoaded(GObject* store, GAsyncResult* result, gpointer p) {
  auto* self = static_cast<GtkAppWindow*>(p);
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, nullptr);
  if (filter) return self->useFilter(filter);
  // First start (or an older filter): compile the rules and keep them.
  GBytes* rules = g_bytes_new_static(kFilterRules, std::char_traits<char>::length(kFilterRules));
  webkit_user_content_filter_store_save(WEBKIT_USER_CONTENT_FILTER_STORE(store), kFilterId, rules, nullptr,
                                        &GtkAppWindow::onFilterSaved, p);
  g_bytes_unref(rules);
}

// Both outcomes end in useFilter, even with a null filter, so the page still loads when the filter
// cannot be made.
void GtkAppWindow::onFilterSaved(GObject* store, GAsyncResult* result, gpointer p) {
  auto* self = static_cast<GtkAppWindow*>(p);
  GError* error = nullptr;
  WebKitUserContentFilter* filter =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (!filter) {
    // The navigation policy still keeps the window on the built-in files.
    std::fprintf(stderr, "warn: [desktop] request filter unavailable: %s\n", error ? error->message : "unknown");
    g_clear_error(&error);
  }
  self->useFilter(filter);
}

// The filter is added before loadStart, so even the first page load is filtered.
void GtkAppWindow::useFilter(WebKitUserContentFilter* filter) {
  trace("request filter ready");
  if (filter) {
    webkit_user_content_manager_add_filter(content_, filter);
    webkit_user_content_filter_unref(filter);
  }
  loadStart();
}

// Does nothing after the first call, or once the view is gone.
void GtkAppWindow::loadStart() {
  if (started_ || !view_) return;
  started_ = true;
  webkit_web_view_load_uri(view_, config_.startUrl.c_str());
  trace("page requested");
}

// Builds in order: a context with private data folders and the app scheme; a content manager with
// the page script and three message handlers; the view; the window and its signals. Last comes an
// asynchronous filter load, which triggers the first page load after build has returned.
Status GtkAppWindow::build() {
  g_set_prgname("kivora-billiard");
  g_set_application_name(config_.title.c_str());

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", config_.webDataDir.c_str(), "base-cache-directory", config_.webCacheDir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page of our own: keep the memory caches small.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The scheme handler is registered before any load, so the start address can be answered.
  webkit_web_context_register_uri_scheme(context_, kAppScheme, &GtkAppWindow::onAppRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // A secure origin, so the page has the APIs of one (Web Crypto, audio).
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  // CORS-enabled, so requests made in CORS mode, such as module scripts, may target the scheme.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  content_ = webkit_user_content_manager_new();
  // Injected only into the top frame, at document start, so the bridge exists before the page's
  // own scripts run.
  WebKitUserScript* script = webkit_user_script_new(kGtkPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // Handlers "with reply" make the page's postMessage return a promise that the C++ side resolves.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler, nullptr) ||
      !webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHostHandler, nullptr) ||
      !webkit_user_content_manager_register_script_message_handler_with_reply(content_, kSaveHandler, nullptr))
    return fail("the web view refused the bridge's message handlers");
  // The detailed signal name routes each handler's messages to its own callback.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kSaveHandler).c_str(),
                   G_CALLBACK(&GtkAppWindow::onSaveMessage), this);
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(&GtkAppWindow::onBridgeMessage), this);
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kHostHandler).c_str(),
                   G_CALLBACK(&GtkAppWindow::onHostMessage), this);

  // Scripts cannot open windows by themselves, and back and forward gestures are off, so the one
  // page stays in place.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", config_.developerTools ? TRUE : FALSE, "javascript-can-open-windows-automatically",
      FALSE, "enable-back-forward-navigation-gestures", FALSE, "enable-webaudio", TRUE, nullptr);
  // Hardware acceleration stays off unless the configuration asks for the GPU.
  webkit_settings_set_hardware_acceleration_policy(
      settings, config_.gpu ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkAppWindow::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkAppWindow::onLoadChanged), this);
  g_signal_connect(view_, "print", G_CALLBACK(&GtkAppWindow::onPrint), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_widget_set_name(window_, config_.label.c_str());
  gtk_window_set_role(win, config_.label.c_str());
  gtk_window_set_title(win, config_.title.c_str());
  gtk_window_set_default_size(win, config_.width, config_.height);
  gtk_window_set_resizable(win, config_.resizable);
  gtk_window_set_decorated(win, config_.decorated);
  gtk_window_set_deletable(win, config_.closable);
  gtk_window_set_skip_taskbar_hint(win, !config_.inTaskBar);
  gtk_window_set_focus_on_map(win, config_.focused);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NORMAL);  // maximizable and minimizable
  // The path check keeps a page-shell fallback from findAsset from being fed to the image loader
  // as the icon.
  if (auto icon = assets::findAsset("/icon-192.png"); icon && icon->path == "/icon-192.png") {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, pixbuf);
    } else {
      // The loader is closed on failure as well, so it is not finalized while still open.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkAppWindow::onDestroy), this);

  // SIGINT and SIGTERM close the window as its close button would.
  for (int sig : {SIGINT, SIGTERM})
    signalSources_.push_back(g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          // Returning CONTINUE keeps the handler installed for a later signal; the destructor
          // removes it.
          static_cast<GtkAppWindow*>(p)->close();
          return G_SOURCE_CONTINUE;
        },
        this));

  gtk_widget_show_all(window_);
  if (config_.focused) gtk_window_present(win);

  // The page loads once the request filter is in place.
  filterStore_ = webkit_user_content_filter_store_new((config_.webCacheDir + "/filters").c_str());
  // Loading continues asynchronously, so build returns before the page is requested.
  webkit_user_content_filter_store_load(filterStore_, kFilterId, nullptr, &GtkAppWindow::onFilterLoaded, this);
  return okStatus();
}

}  // namespace

// A cheap check of the environment comes first. gtk_init_check then both tests the display and
// initializes GTK, which must happen before createAppWindow builds any widget.
bool displayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  return gtk_init_check(nullptr, nullptr);
}

// If build fails, the error is returned and the unique_ptr deletes the partial window, whose
// destructor releases whatever had already been made.
Result<std::unique_ptr<AppWindow>> createAppWindow(const WindowConfig& config, WindowEvents events) {
  auto window = std::make_unique<GtkAppWindow>(config, std::move(events));
  if (auto built = window->build(); !built) return built.takeError();
  return std::unique_ptr<AppWindow>(std::move(window));
}

}  // namespace kivora::desktop
