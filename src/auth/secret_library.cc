// The GLib and libsecret functions the secret store calls, as forwarders into
// libsecret-1.so.0, which is opened on the first call; GLib's functions are
// found through it, among its dependencies. Without the library the
// forwarders answer null or FALSE and set no error: SecretServiceStore checks
// SecretLibrary().Available() before it calls any of them, and reports
// SecretLibrary().Error().
//
// A function not listed here fails the link: add its forwarder below.

#include "auth/secret_library.h"

// The object-path calls are among the interfaces that libsecret marks as
// subject to change.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <cstdarg>

namespace tv::auth {

SharedLibrary& SecretLibrary() {
  static SharedLibrary* lib = new SharedLibrary("libsecret-1.so.0");  // never closed
  return *lib;
}

}  // namespace tv::auth

// The library's own `name`, typed as our declaration of it.
#define TV_SECRET_FORWARD(name) \
  static const auto real = reinterpret_cast<decltype(&::name)>(tv::auth::SecretLibrary().Symbol(#name))

namespace {

// The attribute table of the name/value pairs in `va` (ended by a null name),
// as libsecret's variadic calls build it; null without the library.
GHashTable* BuildAttributes(const SecretSchema* schema, va_list va) {
  TV_SECRET_FORWARD(secret_attributes_buildv);
  return real ? real(schema, va) : nullptr;
}

void UnrefTable(GHashTable* table) {
  TV_SECRET_FORWARD(g_hash_table_unref);
  if (real && table) real(table);
}

// What `call` answers for the attribute table of `va`, which it gets and
// which is freed after it; `failed` when `call` cannot be made (no library).
template <class R, class Call>
R WithAttributes(const SecretSchema* schema, va_list va, bool callable, R failed, Call call) {
  GHashTable* attributes = BuildAttributes(schema, va);
  R answer = callable && attributes != nullptr ? call(attributes) : failed;
  UnrefTable(attributes);
  return answer;
}

}  // namespace

extern "C" {

GCancellable* g_cancellable_new(void) {
  TV_SECRET_FORWARD(g_cancellable_new);
  return real ? real() : nullptr;
}

void g_cancellable_cancel(GCancellable* cancellable) {
  TV_SECRET_FORWARD(g_cancellable_cancel);
  if (real) real(cancellable);
}

void g_object_unref(gpointer object) {
  TV_SECRET_FORWARD(g_object_unref);
  if (real && object) real(object);
}

gboolean g_error_matches(const GError* error, GQuark domain, gint code) {
  TV_SECRET_FORWARD(g_error_matches);
  return real ? real(error, domain, code) : FALSE;
}

void g_clear_error(GError** error) {
  TV_SECRET_FORWARD(g_clear_error);
  if (real) real(error);
}

GDBusConnection* g_bus_get_sync(GBusType bus_type, GCancellable* cancellable, GError** error) {
  TV_SECRET_FORWARD(g_bus_get_sync);
  return real ? real(bus_type, cancellable, error) : nullptr;
}

GQuark g_io_error_quark(void) {
  TV_SECRET_FORWARD(g_io_error_quark);
  return real ? real() : 0;
}

GQuark g_dbus_error_quark(void) {
  TV_SECRET_FORWARD(g_dbus_error_quark);
  return real ? real() : 0;
}

GQuark secret_error_get_quark(void) {
  TV_SECRET_FORWARD(secret_error_get_quark);
  return real ? real() : 0;
}

void secret_password_free(gchar* password) {
  TV_SECRET_FORWARD(secret_password_free);
  if (real) real(password);
}

gchar* secret_password_lookup_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
  TV_SECRET_FORWARD(secret_password_lookupv_sync);
  va_list va;
  va_start(va, error);
  gchar* password = WithAttributes<gchar*>(schema, va, real != nullptr, nullptr, [&](GHashTable* attributes) {
    return real(schema, attributes, cancellable, error);
  });
  va_end(va);
  return password;
}

gboolean secret_password_store_sync(const SecretSchema* schema, const gchar* collection, const gchar* label,
                                    const gchar* password, GCancellable* cancellable, GError** error, ...) {
  TV_SECRET_FORWARD(secret_password_storev_sync);
  va_list va;
  va_start(va, error);
  gboolean stored = WithAttributes<gboolean>(schema, va, real != nullptr, FALSE, [&](GHashTable* attributes) {
    return real(schema, attributes, collection, label, password, cancellable, error);
  });
  va_end(va);
  return stored;
}

SecretService* secret_service_get_sync(SecretServiceFlags flags, GCancellable* cancellable, GError** error) {
  TV_SECRET_FORWARD(secret_service_get_sync);
  return real ? real(flags, cancellable, error) : nullptr;
}

gboolean secret_service_search_for_dbus_paths_sync(SecretService* self, const SecretSchema* schema,
                                                   GHashTable* attributes, GCancellable* cancellable, gchar*** unlocked,
                                                   gchar*** locked, GError** error) {
  TV_SECRET_FORWARD(secret_service_search_for_dbus_paths_sync);
  return real ? real(self, schema, attributes, cancellable, unlocked, locked, error) : FALSE;
}

GHashTable* secret_attributes_build(const SecretSchema* schema, ...) {
  va_list va;
  va_start(va, schema);
  GHashTable* attributes = BuildAttributes(schema, va);
  va_end(va);
  return attributes;
}

void g_hash_table_unref(GHashTable* table) { UnrefTable(table); }

void g_strfreev(gchar** strings) {
  TV_SECRET_FORWARD(g_strfreev);
  if (real) real(strings);
}

gboolean secret_password_clear_sync(const SecretSchema* schema, GCancellable* cancellable, GError** error, ...) {
  TV_SECRET_FORWARD(secret_password_clearv_sync);
  va_list va;
  va_start(va, error);
  gboolean cleared = WithAttributes<gboolean>(schema, va, real != nullptr, FALSE, [&](GHashTable* attributes) {
    return real(schema, attributes, cancellable, error);
  });
  va_end(va);
  return cleared;
}

}  // extern "C"
