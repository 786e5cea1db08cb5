// The Secret Service backend of the credential store (libsecret over the D-Bus session bus).
#include "kestavion_platform/credentials.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <pthread.h>

#include <condition_variable>
#include <thread>

namespace kestavion_platform::credentials {
namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";

// The attribute names must match the keys that Attributes inserts, and the entry with a null name
// ends the list. Secrets already stored are found by these names, so changing one makes them
// unreachable.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "de.tuvamo.kestavion",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"data-folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

// Cancels the calls made with `cancellable()` when they have not finished within the time-out.
class Deadline {
 public:
  // The thread starts in the body, when all members it uses are initialised. The predicate makes
  // wait_for ignore spurious wake-ups: it returns false only if done_ is still unset when the time
  // is up, and then the running call is cancelled.
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, timeout] {
      pthread_setname_np(pthread_self(), "kv-secret-wait");
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  // The lock is released before the join because the watcher needs it to wake up and see done_.
  // The join comes before the unref because the watcher may still be using cancellable_.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// Lookup attributes for one data folder. The table has no destroy functions and holds bare
// pointers, one of them into target_, so the string must stay unchanged while the table is in use,
// and copying is disabled.
class Attributes {
 public:
  explicit Attributes(const std::filesystem::path& data_folder)
      : target_(credential_target(data_folder)), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("application"), const_cast<char*>(kApplicationId.data()));
    g_hash_table_insert(table_, const_cast<char*>("data-folder"), target_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  GHashTable* get() const { return table_; }
  const std::string& target() const { return target_; }

 private:
  std::string target_;
  GHashTable* table_;
};

// Takes ownership of `err`, which may be null, and frees it; callers must not touch it afterwards.
// An expired deadline wins over the library's own message, which would only say that the call was
// cancelled.
CredentialError failure(const Deadline& deadline, std::chrono::milliseconds timeout, GError* err) {
  std::string text = deadline.expired()
                         ? fmt::format("no answer from the Secret Service within {} ms", timeout.count())
                         : std::string(err && err->message ? err->message : "Secret Service call failed");
  if (err) g_error_free(err);
  return CredentialError{std::move(text)};
}

// Whether a Secret Service runs on the session bus or can be started there. No session bus at
// all counts as no service.
Result<bool> service_reachable(const Deadline& deadline, std::chrono::milliseconds timeout) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &err);
  if (!bus) {
    // A bus lookup cut off by the deadline is an error; any other failure here means there is no
    // session bus.
    if (deadline.expired()) return std::unexpected(failure(deadline, timeout, err));
    g_error_free(err);
    return false;
  }
  // Each D-Bus call may use the whole time-out, but the shared cancellable bounds them together
  // with the secret call that follows.
  const int call_ms = static_cast<int>(timeout.count());
  bool found = false;
  // NameHasOwner only asks whether the service is running and does not start it.
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, call_ms, deadline.cancellable(), &err);
  if (!owner) {
    g_object_unref(bus);
    return std::unexpected(failure(deadline, timeout, err));
  }
  gboolean has_owner = FALSE;
  g_variant_get(owner, "(b)", &has_owner);
  g_variant_unref(owner);
  found = has_owner;
  // A service that is not running still counts if the bus can start it on demand.
  if (!found) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, call_ms,
                                                  deadline.cancellable(), &err);
    if (!names) {
      g_object_unref(bus);
      return std::unexpected(failure(deadline, timeout, err));
    }
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    // "&s" borrows each name from `names`, which is therefore released only after the loop.
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (std::string_view(name) == kServiceName) found = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return found;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<std::optional<std::string>> SecretServiceStore::read(const std::filesystem::path& data_folder) {
  std::lock_guard lock(mutex_);
  // Created after the lock is taken, so waiting for another operation on this store does not use
  // up the time-out.
  Deadline deadline(timeout_);
  auto reachable = service_reachable(deadline, timeout_);
  if (!reachable) return std::unexpected(reachable.error());
  // Without a service a read finds nothing and a removal succeeds, but a write fails because the
  // secret could not be kept.
  if (!*reachable) return std::optional<std::string>();

  Attributes attrs(data_folder);
  GError* err = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attrs.get(), deadline.cancellable(), &err);
  if (err) {
    if (value) secret_value_unref(value);
    return std::unexpected(failure(deadline, timeout_, err));
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // `data` belongs to `value`, so it is copied before the unref. The explicit length keeps
  // embedded zero bytes, and an empty stored secret stays distinct from no secret.
  std::string secret(data ? data : "", data ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

Result<void> SecretServiceStore::write(const std::filesystem::path& data_folder, std::string_view secret) {
  std::lock_guard lock(mutex_);
  Deadline deadline(timeout_);
  auto reachable = service_reachable(deadline, timeout_);
  if (!reachable) return std::unexpected(reachable.error());
  if (!*reachable) {
    return std::unexpected(CredentialError{fmt::format("no Secret Service available ({})", kServiceName)});
  }

  Attributes attrs(data_folder);
  // The label is for display in keyring tools; lookups go by the attributes alone.
  const std::string label = fmt::format("Kestavion-Kontoschlüssel ({})", attrs.target());
  // The value gets its own copy with an explicit length, so the view needs no terminating zero. An
  // empty view may have a null pointer, hence the literal.
  SecretValue* value = secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()),
                                        "text/plain");
  GError* err = nullptr;
  // Storing with the same attributes replaces the existing item, so a folder has one secret in the
  // collection.
  const gboolean ok = secret_password_storev_binary_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                         label.c_str(), value, deadline.cancellable(), &err);
  secret_value_unref(value);
  // `err` may be null here when only the result says no; failure() then uses its general text.
  if (!ok || err) return std::unexpected(failure(deadline, timeout_, err));
  return {};
}

Result<void> SecretServiceStore::remove(const std::filesystem::path& data_folder) {
  std::lock_guard lock(mutex_);
  Deadline deadline(timeout_);
  auto reachable = service_reachable(deadline, timeout_);
  if (!reachable) return std::unexpected(reachable.error());
  if (!*reachable) return {};

  Attributes attrs(data_folder);
  GError* err = nullptr;
  secret_password_clearv_sync(schema(), attrs.get(), deadline.cancellable(), &err);
  if (err) return std::unexpected(failure(deadline, timeout_, err));
  return {};  // FALSE without an error: there was nothing to remove
}

}  // namespace kestavion_platform::credentials
