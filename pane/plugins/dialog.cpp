// The dialog plugin: native message and file dialogs, modal to the calling window. Dialogs
// are shown without a nested main loop; the call is answered from the dialog's response.

#include <filesystem>
#include <memory>
#include <vector>

#include "pane/plugins.hpp"
#include "pane/plugins/support.hpp"

namespace pane {
namespace {

using nlohmann::json;
using plugins::ArgReader;

// --- message ---

struct Button {
  std::string label;  // mnemonic label
  GtkResponseType response;
};

struct MessageRequest {
  std::string message;
  std::string title;
  GtkMessageType type = GTK_MESSAGE_INFO;
  std::vector<Button> buttons;  // shown left to right; the last one is the default
};

// Underscores in page-given labels are literal, not mnemonics.
std::string literal_label(const std::string& text) {
  // Doubles every underscore, so "my_file" becomes "my__file", which GTK shows as "my_file" with
  // no mnemonic.
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

MessageRequest parse_message(const json& args, const std::string& default_title) {
  ArgReader in(args, "message");
  MessageRequest r;
  r.message = in.required_string("message");
  r.title = in.string("title").value_or(default_title);

  // A missing "kind" means info.
  const std::string kind = in.string("kind").value_or("info");
  if (kind == "info") r.type = GTK_MESSAGE_INFO;
  else if (kind == "warning") r.type = GTK_MESSAGE_WARNING;
  else if (kind == "error") r.type = GTK_MESSAGE_ERROR;
  else in.fail("\"kind\" must be \"info\", \"warning\" or \"error\"");

  // Top-level okLabel and cancelLabel override the default labels of a named set. For example,
  // "YesNo" with okLabel "Sure" gives the buttons "_No" and "Sure".
  std::optional<std::string> ok = in.string("okLabel"), cancel = in.string("cancelLabel");
  std::string set = "Ok";
  if (const json* b = in.get("buttons")) {
    if (b->is_string()) {
      set = b->get<std::string>();
    } else if (b->is_object()) {
      // Custom labels: { ok, cancel }; without cancel, one button.
      ArgReader custom(*b, "message: buttons");
      ok = custom.required_string("ok");
      cancel = custom.string("cancel");
      set = cancel ? "OkCancel" : "Ok";
    } else {
      in.fail("\"buttons\" must be \"Ok\", \"OkCancel\", \"YesNo\" or { ok, cancel }");
    }
  }
  // Page-given labels lose their mnemonics; the built-in fallbacks keep theirs.
  auto label = [](const std::optional<std::string>& custom, const char* fallback) {
    return custom ? literal_label(*custom) : std::string(fallback);
  };
  if (set == "Ok") {
    r.buttons = {{label(ok, "_OK"), GTK_RESPONSE_OK}};
  } else if (set == "OkCancel") {
    // The negative button goes first so that the affirmative one ends up last and becomes the
    // default.
    r.buttons = {{label(cancel, "_Cancel"), GTK_RESPONSE_CANCEL}, {label(ok, "_OK"), GTK_RESPONSE_OK}};
  } else if (set == "YesNo") {
    r.buttons = {{label(cancel, "_No"), GTK_RESPONSE_NO}, {label(ok, "_Yes"), GTK_RESPONSE_YES}};
  } else {
    in.fail("\"buttons\" must be \"Ok\", \"OkCancel\", \"YesNo\" or { ok, cancel }");
  }
  // literal_label keeps an empty string empty, so this check catches ok: "" and cancel: "".
  for (const Button& b : r.buttons)
    if (b.label.empty()) in.fail("button labels must not be empty");
  return r;
}

// A pending call, owned by its dialog: answered from the response, or with false when the
// dialog goes away unanswered (its window closed).
struct Pending {
  explicit Pending(Invoke c) : call(std::move(c)) {}
  // Runs when the signal connection releases its data. If the dialog was destroyed with its parent
  // before any response, the call is still answered with `unanswered`.
  ~Pending() {
    if (!call.answered()) call.resolve(unanswered);
  }
  Invoke call;
  // false suits message dialogs; file dialogs set this to null.
  json unanswered = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Only OK and YES count as true. Cancel, No, Escape or closing the dialog (a delete-event
  // response) all give false.
  pending->call.resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  // Once the dialog is finalized, the handler's destroy notifier deletes the Pending. The call is
  // already answered by then, so the destructor sends nothing more.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void show_message(const MessageRequest& r, GtkWindow* parent, Invoke call) {
  // No stock buttons are used because the request supplies its own. "%s" keeps page text from
  // being read as a format string.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), r.type,
      GTK_BUTTONS_NONE, "%s", r.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), r.title.c_str());
  for (const Button& b : r.buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.label.c_str(), b.response);
  // The last button in the request is the default, so Enter picks the affirmative one.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), r.buttons.back().response);
  // The Pending is owned by this connection from here on, and the lambda deletes it when the
  // connection goes away.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                        new Pending(std::move(call)),
                        [](gpointer p, GClosure*) { delete static_cast<Pending*>(p); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// --- open and save ---

struct Filter {
  std::string name;
  std::vector<std::string> patterns;
};

struct FileRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  bool create_directories = true;
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<Filter> filters;
};

// "txt", ".txt" or "*.txt" -> "*.[tT][xX][tT]"; "*" matches everything.
std::string extension_pattern(const std::string& ext, const ArgReader& in) {
  // Examples: ".Txt" gives "*.[tT][xX][tT]"; "mp3" gives "*.[mM][pP]3" because digits have no
  // case; "*.*" reduces to "*" and matches everything.
  std::string e = ext;
  if (e.starts_with("*.")) e.erase(0, 2);
  else if (e.starts_with(".")) e.erase(0, 1);
  if (e == "*") return "*";
  // Slashes and glob characters would change what the pattern matches, so they are refused.
  if (e.empty() || e.find_first_of("/*?[]") != std::string::npos)
    in.fail("\"" + ext + "\" is not a file name extension");
  std::string pattern = "*.";
  for (char c : e) {
    char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (lo == up) pattern += c;
    else pattern += std::string("[") + lo + up + "]";
  }
  return pattern;
}

FileRequest parse_file_request(const json& args, bool save) {
  const std::string what = save ? "save" : "open";
  ArgReader outer(args, what);
  // Options sit in a nested "options" object. When it is absent, the second reader reads a JSON
  // null.
  const json* given = outer.object("options");
  const json options = given ? *given : json(nullptr);
  ArgReader in(options, what);
  FileRequest r;
  r.save = save;
  r.title = in.string("title");
  r.default_path = in.string("defaultPath");
  // An empty defaultPath counts as none.
  if (r.default_path && r.default_path->empty()) r.default_path.reset();
  // directory and multiple are read only for open, so a save dialog always picks a single file.
  if (!save) {
    r.directory = in.boolean("directory").value_or(false);
    r.multiple = in.boolean("multiple").value_or(false);
  }
  r.create_directories = in.boolean("canCreateDirectories").value_or(true);
  if (const json* filters = in.array("filters")) {
    for (const json& f : *filters) {
      ArgReader fr(f, what + ": filters");
      Filter filter;
      filter.name = fr.required_string("name");
      const json* exts = fr.array("extensions");
      // The same message is used for a missing, empty or non-array "extensions".
      if (!exts || exts->empty()) fr.fail("\"extensions\" must be a non-empty array of strings");
      for (const json& e : *exts) {
        if (!e.is_string()) fr.fail("\"extensions\" must be a non-empty array of strings");
        filter.patterns.push_back(extension_pattern(e.get<std::string>(), fr));
      }
      r.filters.push_back(std::move(filter));
    }
  }
  return r;
}

// Prefers a local path. Otherwise it gives the URI, since local_only is off and remote locations
// can be chosen. JSON null when neither exists.
json chosen_file(GFile* file) {
  if (char* path = g_file_get_path(file)) {
    json v = path;
    g_free(path);
    return v;
  }
  char* uri = g_file_get_uri(file);
  json v = uri ? json(uri) : json(nullptr);
  g_free(uri);
  return v;
}

struct FilePending : Pending {
  using Pending::Pending;
  // Decides whether the response is answered with an array of files or with a single value.
  bool multiple = false;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<FilePending*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Cancel, Escape or closing the chooser all give null.
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->call.resolve(nullptr);
  } else if (pending->multiple) {
    json paths = json::array();
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* f = files; f; f = f->next) paths.push_back(chosen_file(G_FILE(f->data)));
    g_slist_free_full(files, g_object_unref);
    pending->call.resolve(std::move(paths));
  } else {
    GFile* file = gtk_file_chooser_get_file(chooser);
    pending->call.resolve(file ? chosen_file(file) : json(nullptr));
    if (file) g_object_unref(file);
  }
  g_object_unref(dialog);  // the emission holds its own reference until it returns
}

void set_default_path(GtkFileChooser* chooser, const FileRequest& r) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A relative path resolves against the current directory, so "docs/a.txt" becomes
  // "<cwd>/docs/a.txt". If that fails, the chooser keeps its own starting folder.
  fs::path p = fs::absolute(*r.default_path, ec);
  if (ec) return;
  if (fs::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
    return;
  }
  // A path that names no directory still opens its parent when the parent exists. Save pre-fills
  // the name; open preselects the file only when it exists.
  if (fs::is_directory(p.parent_path(), ec)) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
  if (r.save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  else if (fs::exists(p, ec)) gtk_file_chooser_select_filename(chooser, p.c_str());
}

void show_file_dialog(const FileRequest& r, GtkWindow* parent, Invoke call) {
  // Save takes priority over directory, which parse_file_request leaves false for save anyway.
  GtkFileChooserAction action = r.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : r.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* fallback = r.save ? "Save File" : r.directory ? "Select Folder" : "Open File";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      r.title ? r.title->c_str() : fallback, parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, r.multiple);
  gtk_file_chooser_set_create_folders(chooser, r.create_directories);
  // Picking an existing file to save over asks the user first.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  for (const Filter& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (r.default_path) set_default_path(chooser, r);

  auto* pending = new FilePending(std::move(call));
  pending->multiple = r.multiple;
  // A chooser that goes away unanswered answers null, the same as cancel.
  pending->unanswered = nullptr;
  g_signal_connect_data(native, "response", G_CALLBACK(on_file_response), pending,
                        [](gpointer p, GClosure*) { delete static_cast<FilePending*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// --- the plugin ---

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  bool on_command(const std::string& command, Invoke& call) override {
    // Only these three commands are claimed; anything else goes on to other plugins.
    if (command != "message" && command != "open" && command != "save") return false;
    try {
      auto need_display = [&] {
        // Checked after parsing, so argument errors are reported even when there is no display.
        if (!gdk_display_get_default()) throw Error(command + ": there is no display to show the dialog on");
      };
      if (command == "message") {
        MessageRequest r = parse_message(call.args(), default_title(call));
        need_display();
        GtkWindow* owner = parent(call);
        show_message(r, owner, std::move(call));
      } else {
        FileRequest r = parse_file_request(call.args(), command == "save");
        need_display();
        GtkWindow* owner = parent(call);
        show_file_dialog(r, owner, std::move(call));
      }
    } catch (const Error& e) {
      // Parse errors and the missing-display error become rejections. Exceptions of other types
      // are not caught here.
      call.reject(e.what());
    }
    return true;
  }

 private:
  // The product name from the config, or "" when the app has no inner state or no product name.
  static std::string default_title(const Invoke& call) {
    AppHandle app = call.app();
    if (!app.inner()) return "";
    const Config& config = app.config();
    return config.product_name.value_or("");
  }
  // Null when the call does not come from a known window. The dialog is then shown without a
  // parent.
  static GtkWindow* parent(const Invoke& call) {
    auto w = plugins::calling_window(call);
    return w ? w->window : nullptr;
  }
};

}  // namespace

std::unique_ptr<Plugin> plugins::dialog() { return std::make_unique<DialogPlugin>(); }

}  // namespace pane
