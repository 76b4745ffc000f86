// The local provider store: providers.json in the product folder under the
// user's roaming application-data folder (XDG config home here), sealed
// with NaCl secretbox under a key derived from the host name and a salt kept
// beside it. Every operation reads, changes and rewrites the whole file
// under a cross-process lock, so daemons and the provider commands can share
// it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "providers/provider.h"

namespace providers {

// "provider not found"
const base::Error& ErrProviderNotFound();
// "invalid provider"
const base::Error& ErrInvalidProvider();
// "provider already exists"
const base::Error& ErrProviderExists();

class Store {
 public:
  // A store over providers.json in `dir` (the folder must exist).
  static base::Result<std::shared_ptr<Store>> OpenAt(const std::string& dir);

  // Every row in store order; a missing file is an empty list, an unreadable
  // one (sealed under another host name, or damaged) is moved aside once as
  // providers.json.unreadable-<UTC time>, logged and read as empty.
  base::Result<std::vector<Provider>> List();
  base::Result<Provider> Get(const std::string& id);
  base::Error Add(const Provider& p);
  base::Error Remove(const std::string& id);

  // Builds the record that replaces the row with (id, slug) from that row
  // (null when there is none); its error leaves the store untouched.
  using ReplaceBuilder = std::function<base::Result<Provider>(const Provider* stored)>;
  // Puts the built record, with that slug, in place of the row (id, slug)
  // at the end of the list; a plain row (empty slug) takes the template
  // rows of its id along, as Remove does. One read and one write under the
  // lock: another process never sees, and can never leave, the store with
  // the old row gone and the new one missing.
  base::Error Replace(const std::string& slug, const std::string& id, const ReplaceBuilder& build);

  // Rows that belong to an agent template are told apart by (ID,
  // TemplateSlug): one id may exist once as a plain row and once per
  // template.
  // The rows whose template slug is exactly `slug`, in store order (an empty
  // slug lists the plain rows).
  base::Result<std::vector<Provider>> ListByTemplate(const std::string& slug);
  // Replaces the row with (p.ID, slug), or adds it, at the end of the list.
  base::Error UpsertForTemplate(const std::string& slug, const Provider& p);
  // Drops the row with (id, slug); ErrProviderNotFound, with nothing
  // written, when there is none.
  base::Error DeleteForTemplate(const std::string& slug, const std::string& id);

  const std::string& Path() const { return path_; }

 private:
  Store(std::string path, std::string salt, std::string key)
      : path_(std::move(path)), salt_(std::move(salt)), key_(std::move(key)) {}
  base::Result<std::vector<Provider>> ReadLocked();
  base::Error WriteLocked(const std::vector<Provider>& rows);
  // Reads the rows, lets `change` edit them and writes them back, all under
  // the lock; an error of `change` writes nothing.
  base::Error Update(const std::function<base::Error(std::vector<Provider>&)>& change);

  std::string path_;
  // The salt the key was derived from, written into every envelope: the
  // file's salt and its key never differ.
  std::string salt_;
  std::string key_;  // 32-byte secretbox key
  std::mutex mu_;
};

// The product data folder ("kelvane" in the roaming application-data
// folder), created 0700 when missing.
base::Result<std::string> DataDir();
// The store of DataDir().
base::Result<std::shared_ptr<Store>> OpenStore();

// Reads (creating when missing) the .salt of `dir` and derives the store key.
struct StoreKeyResult {
  std::string salt;
  std::string key;
};
base::Result<StoreKeyResult> StoreKey(const std::string& dir);

}  // namespace providers
