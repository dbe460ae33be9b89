// An in-memory secret store for tests of the code above it: entries by
// (service, account), every call recorded, failures on demand. Only for
// tests that link the secret library.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "secret/secret.h"

namespace bl::testing {

// One mutex guards the entries, the call list and the failures, so code under test may call in
// from several threads. Lookup, Store and Delete each record the call first, then return the
// failure set for that operation if there is one, and only then touch the entries. A failed call
// therefore shows up in Calls() but changes nothing.
class MemoryKeyring : public secret::Keyring {
 public:
  using Key = std::pair<std::string, std::string>;  // service, account

  Result<std::string> Lookup(const Context&, std::string_view service, std::string_view account) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("lookup " + std::string(service) + " " + std::string(account));
    if (lookup_failure_) return lookup_failure_;
    auto it = entries_.find({std::string(service), std::string(account)});
    // A missing entry is an error here, whereas Delete of a missing entry succeeds.
    if (it == entries_.end()) return secret::ErrSecretNotFound;
    return it->second;
  }
  Error Store(const Context&, std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The record holds service and account but not the secret, so expected call lists look like
    // "store svc acct".
    calls_.push_back("store " + std::string(service) + " " + std::string(account));
    if (store_failure_) return store_failure_;
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return Error();
  }
  Error Delete(const Context&, std::string_view service, std::string_view account) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("delete " + std::string(service) + " " + std::string(account));
    if (delete_failure_) return delete_failure_;
    entries_.erase({std::string(service), std::string(account)});
    return Error();
  }

  // Sets up an entry without recording a call or meeting a store failure, so a test's preparation
  // does not show in Calls().
  void Put(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[{service, account}] = secret;
  }
  // Returns a copy taken under the lock, so the caller can go through it while other threads
  // change the store.
  std::map<Key, std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  // The failure stays in force for every later lookup, until another call replaces it; an empty
  // Error() turns it off again.
  void FailLookups(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    lookup_failure_ = std::move(e);
  }
  void FailStores(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    store_failure_ = std::move(e);
  }
  void FailDeletes(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    delete_failure_ = std::move(e);
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  std::map<Key, std::string> entries_;
  std::vector<std::string> calls_;
  Error lookup_failure_, store_failure_, delete_failure_;
};

}  // namespace bl::testing
