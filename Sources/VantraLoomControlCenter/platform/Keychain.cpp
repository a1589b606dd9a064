// GLib's headers use "signals" as an identifier, which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include "platform/Keychain.h"

#include <memory>

namespace vl {

namespace {

// The attribute names of the usual generic-password convention, so that other Secret Service
// tools show and find the items the way they show anyone else's.
const SecretSchema* genericPasswordSchema() {
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

PlatformError causeOf(const GError* error) {
    return PlatformError(QString::fromUtf8(g_quark_to_string(error->domain)), error->code,
                         {{PlatformError::localizedDescriptionKey, QString::fromUtf8(error->message)}});
}

bool busIsUnreachable(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_ADDRESS_IN_USE:
        case G_DBUS_ERROR_BAD_ADDRESS:
            return true;
        default:
            return false;
        }
    }
    return error->domain == G_IO_ERROR &&
           (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_NOT_FOUND ||
            error->code == G_IO_ERROR_CONNECTION_REFUSED || error->code == G_IO_ERROR_NOT_CONNECTED);
}

Keychain::Status statusOf(const GError* error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return Keychain::locked;
    }
    return busIsUnreachable(error) ? Keychain::notAvailable : Keychain::failed;
}

// Records a failed call: the status and cause of its error, or `withoutError` when it gave none.
template <typename Result>
void recordFailure(Result& result, const GError* error, Keychain::Status withoutError) {
    result.status = error ? statusOf(error) : withoutError;
    if (error) {
        result.cause = causeOf(error);
    }
}

// The process-wide proxy of the Secret Service with a session for moving secrets. libsecret
// keeps one proxy per process and hands out references to it. Without one, `result` says
// notAvailable, with the bus's reason when it gave one.
template <typename Result> ServicePtr connectService(Result& result) {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    const ErrorPtr error(raw);
    if (!service) {
        result.status = Keychain::notAvailable;
        if (error) {
            result.cause = causeOf(error.get());
        }
    }
    return service;
}

AttributesPtr attributesFor(const QString& service, const QString& account) {
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(table, g_strdup("service"), g_strdup(service.toUtf8().constData()));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(account.toUtf8().constData()));
    return AttributesPtr(table);
}

// Every item of the service and account, unlocked where the Secret Service lets us; on failure
// `result` says why. Items that stay locked make the search fail: their data might be the current
// one, so neither "not found" nor an older unlocked copy would be a truthful answer.
template <typename Result>
ItemListPtr search(SecretService* secretService, const QString& service, const QString& account,
                   bool loadSecrets, Result& result) {
    const AttributesPtr attributes = attributesFor(service, account);
    GError* raw = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                      (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    ItemListPtr items(secret_service_search_sync(secretService, genericPasswordSchema(), attributes.get(),
                                                 flags, nullptr, &raw));
    if (raw != nullptr) {
        const ErrorPtr error(raw);
        recordFailure(result, error.get(), Keychain::failed);
        return items;
    }
    if (!items) {
        result.status = Keychain::itemNotFound;
        return items;
    }
    for (GList* it = items.get(); it != nullptr; it = it->next) {
        if (secret_item_get_locked(SECRET_ITEM(it->data))) {
            result.status = Keychain::locked;
            return items;
        }
    }
    return items;
}

} // namespace

Keychain::ReadResult Keychain::read(const QString& service, const QString& account) {
    ReadResult result;
    const ServicePtr secretService = connectService(result);
    if (!secretService) {
        return result;
    }
    const ItemListPtr items = search(secretService.get(), service, account, true, result);
    if (!result.ok()) {
        return result;
    }
    // Two items can match when another program wrote one into a different collection; the one
    // changed last is the one a writer meant.
    SecretItem* newest = nullptr;
    for (GList* it = items.get(); it != nullptr; it = it->next) {
        SecretItem* item = SECRET_ITEM(it->data);
        if (newest == nullptr || secret_item_get_modified(item) > secret_item_get_modified(newest)) {
            newest = item;
        }
    }
    const ValuePtr value(secret_item_get_secret(newest));
    if (!value) {
        result.status = failed;
        return result;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    result.data = QByteArray(bytes, static_cast<qsizetype>(length));
    return result;
}

Keychain::Outcome Keychain::write(const QString& service, const QString& account, const QByteArray& data) {
    Outcome outcome;
    const ServicePtr secretService = connectService(outcome);
    if (!secretService) {
        return outcome;
    }
    const AttributesPtr attributes = attributesFor(service, account);
    const ValuePtr value(secret_value_new(data.constData(), data.size(), "application/octet-stream"));
    const QByteArray label = service.toUtf8();
    GError* raw = nullptr;
    // The Secret Service replaces the data of an item with the same attributes in the collection
    // instead of adding a second one, so an existing item is never removed before the new data is
    // in place.
    const gboolean stored =
        secret_service_store_sync(secretService.get(), genericPasswordSchema(), attributes.get(),
                                  SECRET_COLLECTION_DEFAULT, label.constData(), value.get(), nullptr, &raw);
    if (!stored) {
        const ErrorPtr storeError(raw);
        // A store into a locked collection whose unlock prompt was dismissed fails without an error.
        recordFailure(outcome, storeError.get(), locked);
    }
    return outcome;
}

Keychain::Outcome Keychain::remove(const QString& service, const QString& account) {
    Outcome outcome;
    const ServicePtr secretService = connectService(outcome);
    if (!secretService) {
        return outcome;
    }
    const ItemListPtr items = search(secretService.get(), service, account, false, outcome);
    if (!outcome.ok()) {
        return outcome;
    }
    for (GList* it = items.get(); it != nullptr; it = it->next) {
        GError* raw = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(it->data), nullptr, &raw)) {
            const ErrorPtr deleteError(raw);
            recordFailure(outcome, deleteError.get(), failed);
            return outcome;
        }
    }
    return outcome;
}

} // namespace vl
