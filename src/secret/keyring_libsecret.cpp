// The desktop's secret store through libsecret, in the form keyring tools
// share: the generic schema, with the service name and the account name as
// the attributes "service" and "username". secret-tool and other programs
// can read and pre-seed the same entries by hand.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "secret/secret.h"

namespace bl::secret {
namespace {

// Entries made by hand carry another schema name or none at all, so the
// name takes no part in matching.
const SecretSchema* GenericSchema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// The two attributes of an entry; the strings must outlive the table.
class Attributes {
 public:
  Attributes(const std::string& service, const std::string& account)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("username"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// One store operation's time bound: its cancellable is cancelled when the
// limit has passed or ctx ends, whichever comes first. A desktop store can
// stall (a daemon that never answers, an unlock prompt nobody can see);
// start-up must not stall with it.
class Bound {
 public:
  Bound(const Context& ctx, std::chrono::milliseconds limit)
      : ctx_(ctx), limit_(limit), cancellable_(g_cancellable_new()) {
    on_cancel_ = ctx_.OnCancel([c = cancellable_] { g_cancellable_cancel(c); });
    timer_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit_, [this] { return done_; })) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Bound() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    ctx_.RemoveOnCancel(on_cancel_);
    g_object_unref(cancellable_);
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The failure behind err (which this takes): the time limit, the end of
  // ctx, or the store's own complaint.
  Error Failure(GError* err) {
    std::string message = err && err->message ? err->message : "unknown failure";
    g_clear_error(&err);
    bool timed_out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      timed_out = timed_out_;
    }
    if (ctx_.Canceled()) return Error::Wrap("secret service", ctx_.Err());
    if (timed_out) return Errorf("secret service did not answer within {}", LimitText(limit_));
    return Errorf("secret service: {}", message);
  }

 private:
  Context ctx_;
  std::chrono::milliseconds limit_;
  GCancellable* cancellable_;
  uint64_t on_cancel_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool timed_out_ = false;
  std::thread timer_;
};

class SecretServiceKeyring final : public Keyring {
 public:
  explicit SecretServiceKeyring(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::string> Lookup(const Context& ctx, std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    Attributes attrs(s, a);
    Bound bound(ctx, limit_);
    GError* err = nullptr;
    GList* items = secret_service_search_sync(
        nullptr, GenericSchema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), bound.cancellable(), &err);
    if (err) return bound.Failure(err);
    if (!items) return ErrSecretNotFound;
    // Found but still locked means the unlock was refused or could not be
    // asked for: that is no missing entry.
    Result<std::string> out = Error::New("secret service: the keyring is locked");
    for (GList* l = items; l; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      out = std::string(data, len);
      secret_value_unref(value);
      break;
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  Error Store(const Context& ctx, std::string_view service, std::string_view account,
              std::string_view secret) override {
    std::string s(service), a(account);
    Attributes attrs(s, a);
    Bound bound(ctx, limit_);
    GError* err = nullptr;
    // Clear first: a hand-made entry with the same attributes would
    // otherwise stay beside the new one and keep being found instead.
    secret_service_clear_sync(nullptr, GenericSchema(), attrs.get(), bound.cancellable(), &err);
    if (err) return bound.Failure(err);
    std::string label = fmt::format("Password for '{}' on '{}'", a, s);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    secret_service_store_sync(nullptr, GenericSchema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                              bound.cancellable(), &err);
    secret_value_unref(value);
    if (err) return bound.Failure(err);
    return Error();
  }

  Error Delete(const Context& ctx, std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    Attributes attrs(s, a);
    Bound bound(ctx, limit_);
    GError* err = nullptr;
    secret_service_clear_sync(nullptr, GenericSchema(), attrs.get(), bound.cancellable(), &err);
    if (err) return bound.Failure(err);
    return Error();
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<Keyring> NewSecretServiceKeyring(std::chrono::milliseconds limit) {
  return std::make_shared<SecretServiceKeyring>(limit);
}

std::shared_ptr<Keyring> SystemKeyring() {
  static const std::shared_ptr<Keyring> kKeyring = NewSecretServiceKeyring();
  return kKeyring;
}

}  // namespace bl::secret
