// The connector secret store: the secrets of the connectors attached to
// agents (API tokens, header values, a Google account's refresh token) in
// connector-secrets.json, beside the provider store and sealed under the
// same key (the host name and the folder's .salt). Values never leave this
// computer through the host: callers outside this process learn only which
// names are stored.
//
// Every read, and every read-change-write, of the file happens under the
// store's mutex and then the cross-process lock connector-secrets.json.lock,
// so daemons sharing the folder never lose each other's writes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace connectors {

// Connector id -> secret name -> value.
using SecretTable = std::map<std::string, std::map<std::string, std::string>>;

class Store {
 public:
  // Changes one connector's secrets and rewrites the file: with remove_all
  // the connector starts empty, then each name of `remove` goes, then each
  // value is set (an empty value deletes its name, an empty name is
  // skipped). The names now stored for the connector, sorted.
  base::Result<std::vector<std::string>> Set(const std::string& id, const std::map<std::string, std::string>& values,
                                             const std::vector<std::string>& remove, bool remove_all);
  // The value, or "" when absent or when the file cannot be read.
  std::string Get(const std::string& id, const std::string& name);
  // The sorted names of each id (an empty list for an unknown one); without
  // ids, of every stored connector.
  base::Result<std::map<std::string, std::vector<std::string>>> Names(const std::vector<std::string>& ids);

  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<Store>> OpenStoreAt(const std::string& dir);
  Store(std::string path, std::string key) : path_(std::move(path)), key_(std::move(key)) {}
  base::Result<SecretTable> read();
  base::Error write(const SecretTable& table);

  std::string path_;  // connector-secrets.json
  std::string key_;   // 32-byte secretbox key
  std::mutex mu_;
};

// A store for connector-secrets.json in `dir`, creating the folder (0700)
// and, through the provider store's key, its .salt; reads nothing else.
base::Result<std::shared_ptr<Store>> OpenStoreAt(const std::string& dir);
// The store of the product data folder (providers::DataDir()).
base::Result<std::shared_ptr<Store>> OpenStore();

// The process-wide store, opened by the first call that succeeds; until
// then each call tries again and a failure is logged and gives none.
std::shared_ptr<Store> Default();

// The value of a secret from Default(); "" when there is no store.
std::string Lookup(const std::string& id, const std::string& name);

}  // namespace connectors
