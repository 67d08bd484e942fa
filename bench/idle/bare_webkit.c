/* The baseline beside the worker: a bare WebKitGTK window with a small page, hidden once the page has
 * loaded, as the worker's panel is when nobody looks at it. "--shown" keeps it on screen. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>A bare WebKitGTK window.</p></body></html>";

static gboolean keep_shown = FALSE;

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event == WEBKIT_LOAD_FINISHED && !keep_shown) gtk_widget_hide(GTK_WIDGET(window));
}

static void on_activate(GtkApplication *app, gpointer data) {
  (void)data;
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 640);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  /* A hidden window alone does not keep the application running. */
  g_application_hold(G_APPLICATION(app));
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--shown") == 0) keep_shown = TRUE;
  }
  GtkApplication *app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  char *app_argv[] = {argv[0], NULL};
  const int status = g_application_run(G_APPLICATION(app), 1, app_argv);
  g_object_unref(app);
  return status;
}
