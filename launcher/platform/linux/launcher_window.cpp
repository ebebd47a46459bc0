#include "launcher_window.h"

#include <algorithm>

#include "widget_snapshot.h"

namespace varnok::launcher::linux_backend {

namespace {

// Places a child by its frame in the window's layout, given with the origin at the lower left
// as the macOS build lays it out, so both windows match.
void place(GtkFixed* fixed, GtkWidget* child, int x, int y, int width, int height) {
    gtk_widget_set_size_request(child, width, height);
    gtk_fixed_put(fixed, child, x, kContentHeight - y - height);
}

// Sizes in pixels, not points: the layout's boxes were measured for macOS, where a point is a
// pixel, and two lines of a 14 pt font at 96 dpi would not fit the 36 pixel status box.
GtkWidget* makeLabel(int pixelSize, PangoWeight weight, PangoEllipsizeMode ellipsize, PangoWrapMode wrap) {
    GtkWidget* label = gtk_label_new("");
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(pixelSize * PANGO_SCALE));
    pango_attr_list_insert(attrs, pango_attr_weight_new(weight));
    // A file name broken inside a word must not show a hyphen it does not have.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    gtk_label_set_attributes(GTK_LABEL(label), attrs);
    pango_attr_list_unref(attrs);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), wrap);
    gtk_label_set_ellipsize(GTK_LABEL(label), ellipsize);
    gtk_label_set_lines(GTK_LABEL(label), 2);
    // Uncapped, a wrapping label asks for its whole text on one line as its natural width, and the
    // fixed layout passes that on to the window, which widens; capped, it asks for its frame only.
    gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_yalign(GTK_LABEL(label), 0);
    return label;
}

}  // namespace

LauncherWindow::LauncherWindow(const std::string& title, const std::string& iconPath, std::function<void()> closed)
    : title_(title), closed_(std::move(closed)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);

    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, kContentWidth, kContentHeight);
    gtk_container_add(GTK_CONTAINER(window_), fixed);

    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(iconPath.c_str(), nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(window_), icon);
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, 96, 96, GDK_INTERP_BILINEAR);
        place(GTK_FIXED(fixed), gtk_image_new_from_pixbuf(scaled), 20, 50, 96, 96);
        g_object_unref(scaled);
        g_object_unref(icon);
    }

    status_ = makeLabel(14, PANGO_WEIGHT_SEMIBOLD, PANGO_ELLIPSIZE_END, PANGO_WRAP_WORD);
    place(GTK_FIXED(fixed), status_, 130, 110, 370, 36);

    // The theme's bar is thinner than its frame; it sits in the frame's middle as on macOS.
    GtkWidget* barFrame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    bar_ = gtk_progress_bar_new();
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar_), 0.08);
    gtk_widget_set_valign(bar_, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(barFrame), bar_, TRUE, TRUE, 0);
    place(GTK_FIXED(fixed), barFrame, 130, 80, 370, 20);

    // Paths have no spaces to break at; they break anywhere and lose their middle, not their end.
    detail_ = makeLabel(11, PANGO_WEIGHT_NORMAL, PANGO_ELLIPSIZE_MIDDLE, PANGO_WRAP_WORD_CHAR);
    gtk_style_context_add_class(gtk_widget_get_style_context(detail_), GTK_STYLE_CLASS_DIM_LABEL);
    place(GTK_FIXED(fixed), detail_, 130, 30, 370, 44);

    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

LauncherWindow::~LauncherWindow() {
    stopPulse();
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
}

void LauncherWindow::showStatus(const std::string& text, std::optional<double> value, const std::string& detail) {
    gtk_label_set_text(GTK_LABEL(status_), text.c_str());
    gtk_label_set_text(GTK_LABEL(detail_), detail.c_str());
    if (value) {
        stopPulse();
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), std::clamp(*value, 0.0, 100.0) / 100.0);
    } else if (pulse_ == 0) {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar_));
        pulse_ = g_timeout_add(100, onPulse, bar_);
    }
}

bool LauncherWindow::snapshot(const std::string& pngPath) {
    return writeWindowSnapshot(window_, title_, pngPath);
}

void LauncherWindow::hide() {
    gtk_widget_hide(window_);
}

void LauncherWindow::setAccessory(bool accessory) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), accessory);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), accessory);
    if (!accessory && gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
}

void LauncherWindow::show() {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

gboolean LauncherWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<LauncherWindow*>(self);
    me->hide();
    // The caller decides whether closing the window ends the launcher; closed() may even
    // destroy this object, so nothing touches it afterwards.
    if (me->closed_) {
        auto closed = me->closed_;
        closed();
    }
    return TRUE;
}

gboolean LauncherWindow::onPulse(gpointer bar) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
    return G_SOURCE_CONTINUE;
}

void LauncherWindow::stopPulse() {
    if (pulse_ != 0) g_source_remove(pulse_);
    pulse_ = 0;
}

}  // namespace varnok::launcher::linux_backend
