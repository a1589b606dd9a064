#include "SessionBus.h"

#include <dbus/dbus.h>

namespace vld {

namespace {

constexpr int answerMs = 1000;

} // namespace

SessionBus::SessionBus() {
    DBusError error;
    dbus_error_init(&error);
    bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    if (bus) {
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
    }
}

SessionBus::~SessionBus() {
    if (bus) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
}

bool SessionBus::setBoolean(const char* service, const char* path, const char* interface,
                            const char* property, bool value, Start start) {
    DBusMessage* message =
        dbus_message_new_method_call(service, path, "org.freedesktop.DBus.Properties", "Set");
    if (!message) {
        return false;
    }
    const dbus_bool_t flag = value ? TRUE : FALSE;
    DBusMessageIter iter, variant;
    dbus_message_iter_init_append(message, &iter);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &interface);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &property);
    dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "b", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &flag);
    dbus_message_iter_close_container(&iter, &variant);
    return call(message, start);
}

bool SessionBus::callWithText(const char* service, const char* path, const char* interface,
                              const char* method, const char* text, Start start) {
    DBusMessage* message = dbus_message_new_method_call(service, path, interface, method);
    if (!message) {
        return false;
    }
    dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    return call(message, start);
}

bool SessionBus::call(DBusMessage* message, Start start) {
    if (!bus) {
        dbus_message_unref(message);
        return false;
    }
    dbus_message_set_auto_start(message, start == Start::onDemand);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, message, answerMs, &error);
    dbus_message_unref(message);
    dbus_error_free(&error);
    if (!reply) {
        return false;
    }
    dbus_message_unref(reply);
    return true;
}

} // namespace vld
