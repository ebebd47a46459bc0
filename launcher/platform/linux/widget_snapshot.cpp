#include "widget_snapshot.h"

#include <cairo.h>

namespace varnok::launcher::linux_backend {

namespace {

// A client-side title bar in the colours of GTK's default theme.
void drawTitleStrip(cairo_t* cr, GtkWidget* window, int width, const std::string& title) {
    cairo_pattern_t* shade = cairo_pattern_create_linear(0, 0, 0, kTitleBarHeight);
    cairo_pattern_add_color_stop_rgb(shade, 0, 0xf4 / 255.0, 0xf3 / 255.0, 0xf2 / 255.0);
    cairo_pattern_add_color_stop_rgb(shade, 1, 0xe1 / 255.0, 0xde / 255.0, 0xdb / 255.0);
    cairo_rectangle(cr, 0, 0, width, kTitleBarHeight);
    cairo_set_source(cr, shade);
    cairo_fill(cr);
    cairo_pattern_destroy(shade);

    cairo_set_source_rgb(cr, 0xbf / 255.0, 0xb8 / 255.0, 0xb1 / 255.0);
    cairo_rectangle(cr, 0, kTitleBarHeight - 1, width, 1);
    cairo_fill(cr);

    PangoLayout* layout = gtk_widget_create_pango_layout(window, title.c_str());
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_font_description_set_absolute_size(font, 13 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, (width - 24) * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    int textWidth = 0, textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    cairo_set_source_rgb(cr, 0x2e / 255.0, 0x34 / 255.0, 0x36 / 255.0);
    cairo_move_to(cr, 12, (kTitleBarHeight - 1 - textHeight) / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

}  // namespace

bool writeWindowSnapshot(GtkWidget* window, const std::string& title, const std::string& pngPath) {
    if (!window) return false;
    // Layout waits for the next frame, and a window just shown for the X server's answer; lay it
    // out now at its size (the size it asks for when it has none yet), without running the main
    // loop under the caller, so the picture shows what was last set.
    GtkAllocation box;
    gtk_widget_get_allocation(window, &box);
    if (box.width <= 1 || box.height <= 1) {
        GtkRequisition natural;
        gtk_widget_get_preferred_size(window, nullptr, &natural);
        box.width = natural.width;
        box.height = natural.height;
    }
    box.x = box.y = 0;
    gtk_widget_size_allocate(window, &box);
    int width = gtk_widget_get_allocated_width(window);
    int height = gtk_widget_get_allocated_height(window);
    if (width <= 1 || height <= 1) return false;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, kTitleBarHeight + height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    drawTitleStrip(cr, window, width, title);
    cairo_translate(cr, 0, kTitleBarHeight);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
              cairo_surface_write_to_png(surface, pngPath.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace varnok::launcher::linux_backend
