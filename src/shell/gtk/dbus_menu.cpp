/*
 * Publishes a flat tray menu over D-Bus using the dbusmenu interface. The interface is described
 * by the XML below. Item id 0 is the root, and ids 1 to n are the entries by position, separators
 * included. publish registers on_call and on_get_property with this object as their user data.
 * on_call answers layout and property queries from properties and layout, and turns "clicked"
 * events into calls of `chosen` with the entry's own id. set_label changes a text and announces it
 * with two signals.
 */
#include "shell/gtk/dbus_menu.h"

#include <algorithm>

#include "shell/gtk/glib_error.h"

namespace brindlemoor::shell::gtk {

namespace {

constexpr const char* menu_interface = "com.canonical.dbusmenu";

constexpr const char* menu_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// An empty list of names asks for every property.
bool wanted(GVariant* names, const char* name) {
  // A null list, as set_label passes, also counts as asking for every property.
  if (!names || g_variant_n_children(names) == 0) return true;
  const gsize count = g_variant_n_children(names);
  for (gsize i = 0; i < count; ++i) {
    const char* asked = nullptr;
    // "&s" borrows the string from the variant, so nothing here needs freeing.
    g_variant_get_child(names, i, "&s", &asked);
    if (g_strcmp0(asked, name) == 0) return true;
  }
  return false;
}

void unknown_id(GDBusMethodInvocation* invocation, int id) {
  // Used for ids that are neither 0 nor an entry; the caller gets an invalid-arguments error
  // naming the id.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}

}  // namespace

DbusMenu::DbusMenu(std::vector<MenuEntry> entries, std::function<void(std::string_view id)> chosen)
    : entries_(std::move(entries)), chosen_(std::move(chosen)) {}

DbusMenu::~DbusMenu() {
  // Unregisters only after a successful publish. The registration's user data is this object, so
  // the menu must not outlive this unregistration.
  if (connection_ && registration_) g_dbus_connection_unregister_object(connection_.get(), registration_);
}

Result<void> DbusMenu::publish(GDBusConnection* connection, const char* path) {
  GError* error = nullptr;
  // The interface description is parsed on every publish and released when this function returns.
  const Owned<GDBusNodeInfo, g_dbus_node_info_unref> info(g_dbus_node_info_new_for_xml(menu_xml, &error));
  if (!info) return fail(glib_error(error, "the menu's interface"));
  // No property setter is given, so every property of the interface can only be read.
  static const GDBusInterfaceVTable vtable{on_call, on_get_property, nullptr, {}};
  connection_ = ObjectRef<GDBusConnection>::share(connection);
  path_ = path;
  // On failure connection_ and path_ are already set but registration_ is 0, which set_label and
  // the destructor both check.
  registration_ = g_dbus_connection_register_object(connection, path, info->interfaces[0], &vtable, this,
                                                    nullptr, &error);
  if (!registration_) return fail(glib_error(error, "cannot publish the menu"));
  return {};
}

const MenuEntry* DbusMenu::entry(int id) const {
  // Maps bus id to entry by position: id 1 is entries_[0]. Ids 0, negative or past the end give
  // null.
  if (id < 1 || id > static_cast<int>(entries_.size())) return nullptr;
  return &entries_[static_cast<std::size_t>(id - 1)];
}

GVariant* DbusMenu::properties(int id, GVariant* names) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // The root only says it has a submenu; it has no label of its own.
  if (id == 0) {
    if (wanted(names, "children-display"))
      g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (const MenuEntry* item = entry(id)) {
    if (item->separator) {
      if (wanted(names, "type"))
        g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      if (wanted(names, "label"))
        g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(item->text.c_str()));
      if (wanted(names, "enabled"))
        g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(item->enabled));
    }
    // Separators and items alike always report themselves visible.
    if (wanted(names, "visible"))
      g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  // The result is a floating reference, which the enclosing g_variant_new or g_variant_ref_sink
  // takes over.
  return g_variant_builder_end(&builder);
}

GVariant* DbusMenu::layout(int id, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // A depth of 0 asks for the item alone, -1 for everything below it; only the root has children.
  if (id == 0 && depth != 0) {
    // Each child is built with depth - 1, so GetLayout(0, 1, ...) lists the root and every entry
    // with no children of their own, while depth -1 keeps going and gives the same result, since
    // entries have none.
    for (int child = 1; child <= static_cast<int>(entries_.size()); ++child)
      g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
  }
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

void DbusMenu::clicked(int id) {
  const MenuEntry* item = entry(id);
  // Separators, disabled entries and a missing callback make a click do nothing; root id 0 lands
  // here too and is ignored.
  if (item && !item->separator && item->enabled && chosen_) chosen_(item->id);
}

void DbusMenu::set_label(std::string_view id, std::string_view text) {
  auto it = std::ranges::find_if(entries_, [id](const MenuEntry& e) { return !e.separator && e.id == id; });
  // The first non-separator with that id is changed; an unknown id or unchanged text returns
  // before the revision moves.
  if (it == entries_.end() || it->text == text) return;
  it->text = std::string(text);
  // The revision grows even before publish, so a later GetLayout reports it.
  ++revision_;
  if (!connection_ || !registration_) return;
  const int bus_id = static_cast<int>(it - entries_.begin()) + 1;
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  // The whole property set of the changed item is sent, not just its label; the list of removed
  // properties stays empty.
  g_variant_builder_add(&updated, "(i@a{sv})", bus_id, properties(bus_id, nullptr));
  g_dbus_connection_emit_signal(connection_.get(), nullptr, path_.c_str(), menu_interface,
                                "ItemsPropertiesUpdated",
                                g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
  // Hosts that cache the whole layout look at its revision.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, path_.c_str(), menu_interface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

void DbusMenu::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<DbusMenu*>(data);
  const std::string_view name(method);
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    // "@as" hands out a new reference to the name list, which owned_names releases.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const OwnedVariant owned_names(names);
    // Root 0 and known entries are accepted; any other parent is answered with an error.
    if (parent != 0 && !self->entry(parent)) {
      unknown_id(invocation, parent);
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth, names)));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const OwnedVariant owned_ids(ids);
    const OwnedVariant owned_names(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize count = g_variant_n_children(ids);
    // No ids asks for all of them.
    for (int id = 0; id <= static_cast<int>(self->entries_.size()); ++id) {
      bool asked = count == 0;
      for (gsize i = 0; i < count && !asked; ++i) {
        gint32 one = 0;
        g_variant_get_child(ids, i, "i", &one);
        asked = one == id;
      }
      if (asked) g_variant_builder_add(&out, "(i@a{sv})", id, self->properties(id, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    // properties returns a floating variant; ref_sink makes it a real reference for OwnedVariant
    // to release.
    const OwnedVariant all(g_variant_ref_sink(self->properties(id, nullptr)));
    const OwnedVariant value(g_variant_lookup_value(all.get(), property, nullptr));
    // Both an unknown id, whose dictionary is empty, and a property the item lacks end here.
    if (!value) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no property %s of menu item %d", property, id);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
  } else if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    // The data and timestamp are not read; passing null skips them.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    const bool click = g_strcmp0(event, "clicked") == 0;
    if (id != 0 && !self->entry(id)) {
      unknown_id(invocation, id);
      return;
    }
    // The reply goes out before the click is handled, so the caller does not wait for `chosen`;
    // events other than "clicked" are acknowledged and ignored.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (click) self->clicked(id);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    const Owned<GVariantIter, g_variant_iter_free> owned_events(events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<int> clicks;
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* event_data = nullptr;
    guint32 timestamp = 0;
    // The "v" field hands out a new reference each turn, freed by owned_data at the end of the
    // iteration.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, &event_data, &timestamp)) {
      const OwnedVariant owned_data(event_data);
      if (id != 0 && !self->entry(id)) {
        // Unknown ids are collected and returned as idErrors; the rest of the group is still
        // processed.
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        clicks.push_back(id);
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Clicks run after the reply, in the order the events arrived.
    for (int clicked : clicks) self->clicked(clicked);
  } else if (name == "AboutToShow") {
    // The menu's content is kept current at all times, so it never asks for an update before
    // showing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    // Null for each array gives two empty lists: no updates needed and no bad ids.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* DbusMenu::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* property, GError** error, gpointer) {
  const std::string_view name(property);
  // The values here are fixed: the menu never changes its text direction, status or icon path.
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  // Any other property name fails with an unknown-property error and null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace brindlemoor::shell::gtk
