// Desktop notifications: the tray balloon as an org.freedesktop.Notifications
// Notify call on the session bus, through libdbus.
#include <dbus/dbus.h>

#include <cstdint>
#include <string>

#include "platform/display/display_internal.h"

namespace plat::display::detail {

namespace {

// Appends a string argument; the texts are made UTF-8 first, which the bus
// requires.
bool AppendText(DBusMessageIter* args, const std::string& text) {
  const std::string utf8 = Utf8From1252(text);
  const char* value = utf8.c_str();
  return dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &value) != 0;
}

bool Fill(DBusMessage* m, const Balloon& b) {
  static constexpr const char* kIcons[] = {"", "dialog-information", "dialog-warning", "dialog-error"};
  DBusMessageIter args;
  dbus_message_iter_init_append(m, &args);
  const dbus_uint32_t replaces = 0;
  const char* icon = kIcons[b.kind >= 0 && b.kind <= 3 ? b.kind : 0];
  if (!AppendText(&args, b.app) || !dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) ||
      !dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) || !AppendText(&args, b.title) ||
      !AppendText(&args, b.text))
    return false;
  // No actions.
  DBusMessageIter actions;
  if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &actions) ||
      !dbus_message_iter_close_container(&args, &actions))
    return false;
  // Hints: an error is critical, everything else normal.
  DBusMessageIter hints, entry, variant;
  const char* urgencyKey = "urgency";
  const unsigned char urgency = b.kind == 3 ? 2 : 1;
  if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) ||
      !dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
      !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &urgencyKey) ||
      !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, DBUS_TYPE_BYTE_AS_STRING, &variant) ||
      !dbus_message_iter_append_basic(&variant, DBUS_TYPE_BYTE, &urgency) ||
      !dbus_message_iter_close_container(&entry, &variant) || !dbus_message_iter_close_container(&hints, &entry) ||
      !dbus_message_iter_close_container(&args, &hints))
    return false;
  const dbus_int32_t timeout = b.timeoutMs < 0 ? -1 : b.timeoutMs;
  return dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout) != 0;
}

}  // namespace

bool SendNotification(const Balloon& balloon) {
  DBusError error;
  dbus_error_init(&error);
  // A connection of its own, closed when sent: the process's other users of
  // the bus (if any) are left alone.
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (bus == nullptr) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool sent = false;
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify");
  if (m != nullptr) {
    dbus_message_set_no_reply(m, TRUE);
    if (Fill(m, balloon) && dbus_connection_send(bus, m, nullptr)) {
      dbus_connection_flush(bus);
      sent = true;
    }
    dbus_message_unref(m);
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return sent;
}

}  // namespace plat::display::detail
