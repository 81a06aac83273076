/*
 * Runs the GTK native open and save dialogs for the dialog commands. run_file_dialog validates the
 * options, configures a GtkFileChooserNative (action, title, filters, start folder) and shows it
 * modally. The DialogCall it allocates carries the respond callback to on_response through the
 * "response" signal. on_response takes ownership of that DialogCall, turns the chosen files into a
 * JSON answer and releases the chooser, so the answer arrives later on the main loop.
 */
#include "shell/gtk_facilities.hpp"

#include <filesystem>
#include <memory>

namespace harbelle {
namespace {

// Heap state passed with the "response" signal; on_response deletes it.
struct DialogCall {
    GtkFileChooserNative* chooser;
    bool multiple;
    std::function<void(std::expected<Answer, std::string>)> respond;
};

// Gives an empty string when the key is absent or does not hold a string.
std::string text_option(const nlohmann::json& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// False unless the key holds the boolean true.
bool bool_option(const nlohmann::json& options, const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Each filter entry needs a string "name" and an array "extensions"; an absent or null "filters"
// adds nothing. On a bad entry, filters already added stay on the chooser, which the caller then
// releases.
std::expected<void, std::string> add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
    auto it = options.find("filters");
    if (it == options.end() || it->is_null()) return {};
    if (!it->is_array()) return std::unexpected("filters 必须是数组");
    for (const auto& f : *it) {
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
            !f["extensions"].is_array())
            return std::unexpected("filters 的每一项需要 name 和 extensions");
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
        for (const auto& ext : f["extensions"]) {
            if (!ext.is_string()) {
                // The new filter is still floating, so sinking and then unreferencing it frees it,
                // since no chooser took it.
                g_object_unref(g_object_ref_sink(filter));
                return std::unexpected("extensions 的每一项必须是文本");
            }
            const std::string e = ext.get<std::string>();
            // An extension "png" becomes the pattern "*.png"; "*" alone stays "*" and matches
            // every file.
            gtk_file_filter_add_pattern(filter, e == "*" ? "*" : ("*." + e).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    return {};
}

// An existing directory becomes the start folder; otherwise a save dialog starts in the parent
// folder (if it exists) with the file name filled in, while an open dialog only starts in the
// parent folder.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
    if (path.empty()) return;
    std::error_code ec;
    const std::filesystem::path p(path);
    if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
        if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
            gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Taking back ownership frees the DialogCall on every path out of this handler.
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    // Cancelling or closing the dialog answers null rather than an error.
    if (response != GTK_RESPONSE_ACCEPT) {
        call->respond(Answer::null());
    } else {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        nlohmann::json paths = nlohmann::json::array();
        for (GSList* l = files; l; l = l->next) {
            paths.push_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
        // A multiple selection answers with the array of paths, otherwise with the first path as a
        // string.
        if (paths.empty()) call->respond(Answer::null());
        else call->respond(Answer::json(call->multiple ? paths : paths.front()));
    }
    g_object_unref(dialog);
}

}  // namespace

void run_file_dialog(GtkWindow* parent, const std::string& command, const nlohmann::json& args,
                     std::function<void(std::expected<Answer, std::string>)> respond) {
    if (command != "open" && command != "save") {
        respond(std::unexpected("plugin:dialog|" + command + " 在本平台上不可用"));
        return;
    }
    nlohmann::json options = nlohmann::json::object();
    // Absent or null options mean an empty options object.
    if (args.is_object() && args.contains("options") && !args["options"].is_null()) options = args["options"];
    if (!options.is_object()) {
        respond(std::unexpected("plugin:dialog|" + command + " 的 options 必须是对象"));
        return;
    }
    const bool save = command == "save";
    // Folder picking and multiple choice apply only to open dialogs.
    const bool directory = !save && bool_option(options, "directory");
    const bool multiple = !save && bool_option(options, "multiple");
    const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_option(options, "title");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    // Restricts the chooser to local files, whose paths get_filenames later returns.
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // Folder pickers get no filters.
    if (!directory) {
        if (auto ok = add_filters(fc, options); !ok) {
            g_object_unref(chooser);
            respond(std::unexpected("plugin:dialog|" + command + "：" + ok.error()));
            return;
        }
    }
    apply_default_path(fc, text_option(options, "defaultPath"), save);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    // Freed by on_response, which also receives the chooser as its dialog.
    auto* call = new DialogCall{chooser, multiple, std::move(respond)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace harbelle
