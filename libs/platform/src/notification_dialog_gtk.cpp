/*
 * Shows a non-modal GTK dialog with a message, an optional text entry and buttons, and reports the
 * answer through a callback. The handle given to the caller and the dialog's signal handler share
 * one DialogState, and both end in its finish(), so whichever comes first decides the answer. GTK
 * calls belong on the main thread, and so do show_gtk_dialog and close().
 */
#include <gtk/gtk.h>

#include <utility>

#include "taluvo/platform/notification_dialog.hpp"

namespace taluvo::platform {

namespace {

struct DialogState {
  GtkWidget* dialog = nullptr;
  GtkWidget* entry = nullptr;
  std::function<void(DialogAnswer)> done;
  bool finished = false;

  // Answers once; later calls return at once. The entry's text is read before the dialog is
  // destroyed, since the widget owns it, and the callback runs last, when the state no longer
  // points at any widget.
  void finish(std::optional<std::size_t> button) {
    if (finished) return;
    finished = true;
    DialogAnswer answer{button, entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : ""};
    GtkWidget* d = std::exchange(dialog, nullptr);
    entry = nullptr;
    if (d) gtk_widget_destroy(d);
    if (auto cb = std::move(done)) cb(std::move(answer));
  }
};

class GtkDialogHandle final : public DialogHandle {
 public:
  explicit GtkDialogHandle(std::shared_ptr<DialogState> s) : state_(std::move(s)) {}
  // Also calls the callback, with no button but with the text typed so far.
  void close() override { state_->finish(std::nullopt); }

 private:
  std::shared_ptr<DialogState> state_;
};

}  // namespace

std::shared_ptr<DialogHandle> show_gtk_dialog(DialogSpec spec,
                                              std::function<void(DialogAnswer)> done) {
  auto state = std::make_shared<DialogState>();
  state->done = std::move(done);
  GtkWidget* dialog = gtk_dialog_new();
  state->dialog = dialog;
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 12);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  GtkWidget* label = gtk_label_new(spec.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  if (spec.entry_placeholder) {
    state->entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(state->entry), spec.entry_placeholder->c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(state->entry), TRUE);
    gtk_box_pack_start(GTK_BOX(content), state->entry, FALSE, FALSE, 0);
  }
  for (std::size_t i = 0; i < spec.buttons.size(); ++i) {
    // The response id is the button's index, so {"Allow", "Deny"} answers 0 or 1.
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), static_cast<gint>(i));
  }
  if (!spec.buttons.empty()) {
    // Enter chooses the last button, also from the entry, which activates the default.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(spec.buttons.size() - 1));
  }
  // The signal holds its own reference to the state, released with the dialog.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
        // A copy, because finish() destroys the dialog and with it the reference stored in the
        // signal.
        auto held = *static_cast<std::shared_ptr<DialogState>*>(data);
        // GTK's own responses are negative, such as closing the window, and count as no button.
        held->finish(response >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(response))
                                   : std::nullopt);
      }),
      new std::shared_ptr<DialogState>(state),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogState>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
  if (state->entry) gtk_widget_grab_focus(state->entry);
  gtk_window_present(GTK_WINDOW(dialog));
  return std::make_shared<GtkDialogHandle>(state);
}

}  // namespace taluvo::platform
