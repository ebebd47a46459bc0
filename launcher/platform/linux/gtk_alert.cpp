/*
 * Shows a modal message dialog in a nested GTK loop and turns its response into a button position.
 * An optional one-shot timer fires inside that loop and hands the caller's callback a handle that
 * can picture the dialog or end it with an answer. Handle and timer live on the stack of the
 * running call, so the timer source must be gone before that call returns.
 */
#include "gtk_alert.h"

#include <algorithm>

#include "widget_snapshot.h"

namespace varnok::launcher::linux_backend {

namespace {

// The response a timer's end() uses; GTK's own responses are -1..-11 and buttons are 0..n-1.
constexpr int kEndedByTimer = -1000;

class DialogHandle final : public OpenAlert {
public:
    explicit DialogHandle(GtkWidget* dialog) : dialog_(dialog) {}

    bool snapshot(const std::string& pngPath) override {
        return writeWindowSnapshot(dialog_, kAlertTitle, pngPath);
    }
    // The answer is stored apart from the response id, since a value such as -1 would otherwise
    // look like one of GTK's own responses.
    void end(int answer) override {
        answer_ = answer;
        gtk_dialog_response(GTK_DIALOG(dialog_), kEndedByTimer);
    }
    std::optional<int> answer() const { return answer_; }

private:
    // Borrowed: the reference taken in runGtkAlert keeps it valid.
    GtkWidget* dialog_;
    std::optional<int> answer_;
};

struct Timer {
    DialogHandle* handle;
    const std::function<void(OpenAlert&)>* onTimer;
    // Nonzero only while the timeout is pending.
    guint source = 0;
};

gboolean onTimerFired(gpointer data) {
    auto* timer = static_cast<Timer*>(data);
    // Cleared because the source goes away on return; removing its id again after the dialog would
    // make GLib complain.
    timer->source = 0;
    if (*timer->onTimer) (*timer->onTimer)(*timer->handle);
    return G_SOURCE_REMOVE;
}

// Long words (paths, URLs) break where they must instead of widening the dialog past the screen.
void wrapAnywhere(GtkWidget* widget, gpointer) {
    if (GTK_IS_LABEL(widget)) {
        gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(widget), 60);
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_foreach(GTK_CONTAINER(widget), wrapAnywhere, nullptr);
    }
}

}  // namespace

int runGtkAlert(GtkWindow* parent, const Alert& alert, std::optional<std::chrono::milliseconds> timerDelay,
                const std::function<void(OpenAlert&)>& onTimer) {
    GtkMessageType type = alert.style == AlertStyle::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_NONE, "%s", alert.headline.c_str());
    // Our own reference keeps the pointer valid for the cleanup below even if the parent's end
    // destroys the dialog first.
    g_object_ref_sink(dialog);
    gtk_window_set_title(GTK_WINDOW(dialog), kAlertTitle);
    if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    if (!alert.text.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.text.c_str());
    wrapAnywhere(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog)), nullptr);

    // Plain labels: a caller's "_" is text, not a mnemonic.
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        GtkWidget* button = gtk_button_new_with_label(alert.buttons[i].c_str());
        // GTK lets a widget become the default only with this flag set.
        gtk_widget_set_can_default(button, TRUE);
        gtk_widget_show(button);
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, static_cast<int>(i));
    }
    if (!alert.buttons.empty()) {
        GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
        gtk_widget_grab_focus(first);
        // Marked as the theme marks a default choice, as the macOS build's default button is.
        gtk_style_context_add_class(gtk_widget_get_style_context(first), GTK_STYLE_CLASS_SUGGESTED_ACTION);
    }

    DialogHandle handle(dialog);
    Timer timer{&handle, &onTimer};
    if (timerDelay) {
        // Clamped to what a guint holds: -5 ms becomes 0 and fires as soon as the loop runs.
        auto ms = std::max<std::chrono::milliseconds::rep>(0, timerDelay->count());
        timer.source = g_timeout_add(static_cast<guint>(std::min<decltype(ms)>(ms, G_MAXUINT)), onTimerFired, &timer);
    }

    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Answered before the timer fired: a source left behind would later call into this dead stack
    // frame.
    if (timer.source != 0) g_source_remove(timer.source);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);

    if (response == kEndedByTimer && handle.answer()) return *handle.answer();
    if (response >= 0 && static_cast<size_t>(response) < alert.buttons.size()) return response;
    // With three buttons, response 1 returns 1, while Escape arrives as a negative id and returns
    // 2.
    return static_cast<int>(alert.buttons.size()) - 1;
}

}  // namespace varnok::launcher::linux_backend
