/*
 * Shows the program's tray entry through an app indicator with a GTK menu. The four state images
 * are drawn into PNG files in the user's runtime folder before the tray object is built. Items
 * with an id are kept in a map that holds its own reference to them, so they can leave the menu
 * and come back later. Activating such an item passes its id to the on_menu handler, and the calls
 * that change an item look it up in the same map and fail for an unknown id.
 */
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>

#include "app/host/artwork.h"
#include "app/host/linux/gtk_app.h"

namespace brindlex::host {
namespace {

constexpr int kImageSize = 64;

// The names become file names, so each image needs its own. The last return serves a value outside
// the enumeration.
std::string_view ImageName(TrayImage image) {
  switch (image) {
    case TrayImage::kIdle:
      return "idle";
    case TrayImage::kBusy:
      return "busy";
    case TrayImage::kConnected:
      return "connected";
    case TrayImage::kBlocked:
      return "blocked";
  }
  return "idle";
}

Result<> SavePng(const std::vector<uint8_t>& rgba, int size, const std::string& path) {
  // The pixbuf borrows the pixels and gets no function to free them, so rgba must outlive it. At
  // size 64 a row takes 64 * 4 = 256 bytes and the image 64 * 256 = 16384.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, true, 8, size, size,
                                               size * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    // The message is copied into the text before the GError that owns it is freed.
    Error failure(fmt::format("the tray image cannot be written: {}", error->message));
    g_error_free(error);
    return failure;
  }
  return {};
}

std::string ImageFile(const std::string& folder, TrayImage image) {
  return fmt::format("{}/{}.png", folder, ImageName(image));
}

// The indicator shows images from files, so the four are written once. They are named by their
// whole path: the indicator's own theme folder is not safe to use where no panel hosts it.
class IndicatorTray final : public Tray {
 public:
  static Result<std::unique_ptr<Tray>> Make(const std::string& identifier,
                                            const TrayOptions& options) {
    const std::string folder =
        (std::filesystem::path(g_get_user_runtime_dir()) / identifier / "tray").string();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Error(fmt::format("the tray's folder cannot be made: {}", error.message()));
    // This runs before the constructor, which already points the indicator at the idle file. The
    // first failed write returns its error and no tray is made.
    for (const TrayImage image :
         {TrayImage::kIdle, TrayImage::kBusy, TrayImage::kConnected, TrayImage::kBlocked}) {
      RETURN_IF_ERROR(
          SavePng(DrawTrayImage(image, kImageSize), kImageSize, ImageFile(folder, image)));
    }
    return std::unique_ptr<Tray>(new IndicatorTray(identifier, folder, options));
  }

  // Gives back the tray's own references: those on the items in the map, on the menu and on the
  // indicator.
  ~IndicatorTray() override {
    for (auto& [id, item] : items_) g_object_unref(item);
    g_object_unref(menu_);
    g_object_unref(indicator_);
  }

  Result<> SetStatusText(const std::string& text) override { return SetLabel("status", text); }
  Result<> SetQuitText(const std::string& text) override { return SetLabel("quit", text); }

  // Takes the item off the menu but leaves it in the map, so InsertItem can put it back. An item
  // that is already off the menu counts as success.
  Result<> RemoveItem(const std::string& id) override {
    GtkWidget* item = Item(id);
    if (!item) return Error("no such item");
    if (gtk_widget_get_parent(item) == menu_) gtk_container_remove(GTK_CONTAINER(menu_), item);
    return {};
  }

  Result<> InsertItem(size_t position, const std::string& id, bool enabled) override {
    GtkWidget* item = Item(id);
    if (!item) return Error("no such item");
    // A widget can have one parent at a time, so a shown item is taken out first and the position
    // counts in what remains. With a, b, c in the menu, inserting a at 2 leaves b, c and then
    // gives b, c, a. Separators count as places too.
    if (gtk_widget_get_parent(item) == menu_) gtk_container_remove(GTK_CONTAINER(menu_), item);
    gtk_widget_set_sensitive(item, enabled);
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item, static_cast<int>(position));
    gtk_widget_show(item);
    return {};
  }

  Result<> SetImage(TrayImage image) override {
    const std::string path = ImagePath(image);
    app_indicator_set_icon_full(indicator_, path.c_str(), tooltip_.c_str());
    image_ = image;
    return {};
  }

  Result<> SetTooltip(const std::string& text) override {
    // The text is both the indicator's title and the icon's description. The description is set
    // together with the icon, so the current image is sent again.
    tooltip_ = text;
    app_indicator_set_title(indicator_, text.c_str());
    return SetImage(image_);
  }

  Result<> SetVisible(bool visible) override {
    app_indicator_set_status(indicator_,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

 private:
  IndicatorTray(std::string identifier, const std::string& folder, const TrayOptions& options)
      : identifier_(std::move(identifier)), folder_(folder), on_menu_(options.on_menu) {
    indicator_ = app_indicator_new(identifier_.c_str(), ImagePath(TrayImage::kIdle).c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    menu_ = gtk_menu_new();
    // A new menu has a floating reference; sinking it gives the tray one that the destructor can
    // release.
    g_object_ref_sink(menu_);
    for (const TrayItem& item : options.menu) {
      GtkWidget* widget = Make(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    }
    // Actions can be found by id from the start but stay off the menu until InsertItem places and
    // shows them.
    for (const TrayItem& item : options.actions) Make(item);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The indicator has no clicks of its own; its secondary activation opens the window.
    if (GtkWidget* open = Item("open"))
      app_indicator_set_secondary_activate_target(indicator_, open);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  GtkWidget* Make(const TrayItem& item) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(item.text.c_str());
    // An item without an id is a separator: it gets no handler and no place in the map, and the
    // menu takes its floating reference.
    if (item.id.empty()) return widget;
    gtk_widget_set_sensitive(widget, item.enabled);
    g_object_ref_sink(widget);
    items_[item.id] = widget;
    // The widget carries its own copy of the id, freed with it, because the handler receives just
    // the widget and the tray.
    g_object_set_data_full(G_OBJECT(widget), "brindlex-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* widget, IndicatorTray* self) {
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(widget), "brindlex-id"));
                       if (self->on_menu_ && id) self->on_menu_(id);
                     }),
                     this);
    return widget;
  }

  std::string ImagePath(TrayImage image) const { return ImageFile(folder_, image); }

  GtkWidget* Item(const std::string& id) const {
    const auto found = items_.find(id);
    return found == items_.end() ? nullptr : found->second;
  }

  Result<> SetLabel(const std::string& id, const std::string& text) {
    GtkWidget* item = Item(id);
    if (!item) return Error("no such item");
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
    return {};
  }

  const std::string identifier_;
  const std::string folder_;
  const std::function<void(const std::string&)> on_menu_;
  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::map<std::string, GtkWidget*> items_;  // each holds a reference
  std::string tooltip_;
  // The image last set, which starts out equal to the icon the constructor gives the indicator.
  TrayImage image_ = TrayImage::kIdle;
};

}  // namespace

Result<std::unique_ptr<Tray>> GtkApp::CreateTray(const TrayOptions& options) {
  return IndicatorTray::Make(options_.identifier, options);
}

}  // namespace brindlex::host
