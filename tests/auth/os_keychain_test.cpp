/*
 * Tests a keychain that writes every value both to a file store and to an OS credential store. It
 * probes the credential store once with a throwaway entry before first use, repeating a failed
 * probe at the next call. Reads prefer a non-empty value from the credential store and fall back
 * to the file. A fake credential store records every call and can fail probes, break, or refuse
 * values over its size limit. The environment variable KELVANE_KEYCHAIN_BACKEND set to exactly
 * "file" keeps the credential store out.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/os_keychain.h"
#include "base/format.h"
#include "desktop/fixtures.h"

namespace auth {
namespace {

using desktoptest::TempHome;

// A credential store in memory with Windows' Credential Manager's limit: it
// refuses values longer than 2,560 bytes. It can fail its next probes, or
// fail outright, and records every call.
class FakeCredentialStore : public keytarLike {
 public:
  base::Result<std::string> Get(std::string_view service, std::string_view account) override {
    calls.push_back(base::Sprintf("get %s/%s", service, account));
    if (broken) return base::Error::New("store broken");
    auto it = entries.find({std::string(service), std::string(account)});
    // A missing entry is an error, not an empty value.
    if (it == entries.end()) return base::Error::New("element not found");
    return it->second;
  }
  base::Error Set(std::string_view service, std::string_view account, std::string_view value) override {
    calls.push_back(base::Sprintf("set %s/%s", service, account));
    if (broken) return base::Error::New("store broken");
    // Only the probe account is affected; each failed probe uses up one of failing_probes.
    if (account == "_kelvane_probe_" && failing_probes > 0) {
      --failing_probes;
      return base::Error::New("no store yet");
    }
    // 2,560 bytes are stored, 2,561 are refused.
    if (value.size() > 2560) return base::Error::New("the stub received bad data");
    entries[{std::string(service), std::string(account)}] = std::string(value);
    return {};
  }
  base::Error Delete(std::string_view service, std::string_view account) override {
    calls.push_back(base::Sprintf("delete %s/%s", service, account));
    if (broken) return base::Error::New("store broken");
    entries.erase({std::string(service), std::string(account)});
    return {};
  }

  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::vector<std::string> calls;
  int failing_probes = 0;
  bool broken = false;
};

class OsStore : public ::testing::Test {
 protected:
  // Cleared before and after, so neither the outer environment nor another test can switch the
  // credential store off.
  void SetUp() override { ::unsetenv("KELVANE_KEYCHAIN_BACKEND"); }
  void TearDown() override { ::unsetenv("KELVANE_KEYCHAIN_BACKEND"); }

  std::string OsValue(const std::string& account) {
    auto it = fake_->entries.find({"com.kelvane.cli", account});
    return it == fake_->entries.end() ? "<none>" : it->second;
  }
  std::string FileValue(const std::string& account) {
    auto v = file_->Get(account);
    // Errors are wrapped in angle brackets, so one string comparison covers a value and a failure.
    return v.ok() ? *v : "<" + v.error().Message() + ">";
  }
  std::string Value(const std::string& account) {
    auto v = keychain_.Get(account);
    return v.ok() ? *v : "<" + v.error().Message() + ">";
  }

  TempHome home_;
  std::shared_ptr<FakeCredentialStore> fake_ = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<FileKeychain> file_ = std::make_shared<FileKeychain>(home_.path(), "com.kelvane.cli");
  OsKeychain keychain_{"com.kelvane.cli", file_, fake_};
};

TEST_F(OsStore, EveryValueGoesToBothStores) {
  ASSERT_FALSE(keychain_.Set("hydra-tokens:cloud", "V"));
  EXPECT_EQ(OsValue("hydra-tokens:cloud"), "V");
  EXPECT_EQ(FileValue("hydra-tokens:cloud"), "V");
  // The probe ran once, first, and left nothing behind.
  EXPECT_EQ(fake_->calls, (std::vector<std::string>{"set com.kelvane.cli/_kelvane_probe_",
                                                    "get com.kelvane.cli/_kelvane_probe_",
                                                    "delete com.kelvane.cli/_kelvane_probe_",
                                                    "set com.kelvane.cli/hydra-tokens:cloud"}));
  EXPECT_EQ(OsValue("_kelvane_probe_"), "<none>");
  ASSERT_FALSE(keychain_.Delete("hydra-tokens:cloud"));
  EXPECT_EQ(OsValue("hydra-tokens:cloud"), "<none>");
  // Delete removed the value from both stores.
  EXPECT_EQ(FileValue("hydra-tokens:cloud"), "<auth: no entry>");
  EXPECT_EQ(Value("hydra-tokens:cloud"), "<auth: no entry>");
}

TEST_F(OsStore, ReadsPreferANonEmptyCredentialStoreValue) {
  ASSERT_FALSE(file_->Set("a", "from-file"));
  ASSERT_FALSE(file_->Set("b", "from-file"));
  fake_->entries[{"com.kelvane.cli", "a"}] = "from-os";
  fake_->entries[{"com.kelvane.cli", "b"}] = "";
  EXPECT_EQ(Value("a"), "from-os");
  EXPECT_EQ(Value("b"), "from-file");  // an empty value counts as none
  EXPECT_EQ(Value("c"), "<auth: no entry>");
  // A Get that fails falls back to the file's value.
  fake_->broken = true;  // after a successful probe
  EXPECT_EQ(Value("a"), "from-file");
}

TEST_F(OsStore, AFailedProbeIsTriedAgainAtTheNextCall) {
  // The first Set's probe and the following Get's probe fail; the second Set's probe succeeds.
  fake_->failing_probes = 2;
  ASSERT_FALSE(keychain_.Set("a", "1"));  // probe fails: the file alone
  EXPECT_EQ(OsValue("a"), "<none>");
  EXPECT_EQ(Value("a"), "1");  // probe fails again
  ASSERT_FALSE(keychain_.Set("a", "2"));  // probe succeeds
  EXPECT_EQ(OsValue("a"), "2");
  fake_->calls.clear();
  ASSERT_FALSE(keychain_.Set("a", "3"));
  // Once a probe succeeds it is never run again.
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"set com.kelvane.cli/a"}) << "a working store is kept";
}

TEST_F(OsStore, OnlyExactlyFileSwitchesTheCredentialStoreOff) {
  // Only exact lowercase "file" disables the store; upper case, surrounding spaces and the empty
  // string do not.
  for (const char* backend : {"file", "FILE", " file", "file ", ""}) {
    SCOPED_TRACE(std::string("\"") + backend + "\"");
    ::setenv("KELVANE_KEYCHAIN_BACKEND", backend, 1);
    auto fake = std::make_shared<FakeCredentialStore>();
    OsKeychain keychain("com.kelvane.cli", file_, fake);
    ASSERT_FALSE(keychain.Set("a", "1"));
    bool disabled = std::string(backend) == "file";
    EXPECT_EQ(fake->calls.empty(), disabled);
    EXPECT_EQ(fake->entries.count({"com.kelvane.cli", "a"}), disabled ? 0u : 1u);
    EXPECT_EQ(FileValue("a"), "1");
  }
  ::setenv("KELVANE_KEYCHAIN_BACKEND", "file", 1);
  // The factory itself refuses to build a credential store while the variable says "file".
  auto probed = newOsKeyring(fake_);
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error().Message(), "auth: keyring disabled via KELVANE_KEYCHAIN_BACKEND=file");
}

// A rotated token the credential store refuses must not leave the old one
// there for the next read.
TEST_F(OsStore, AValueTheCredentialStoreRefusesReplacesTheOlderOne) {
  ASSERT_FALSE(keychain_.Set("hydra-tokens:cloud", "old"));
  ASSERT_EQ(OsValue("hydra-tokens:cloud"), "old");
  std::string rotated(2561, 'r');
  // The Set still succeeds: the refused value goes to the file alone, and the older value is
  // removed from the credential store.
  ASSERT_FALSE(keychain_.Set("hydra-tokens:cloud", rotated));
  EXPECT_EQ(OsValue("hydra-tokens:cloud"), "<none>");
  EXPECT_EQ(FileValue("hydra-tokens:cloud"), rotated);
  // With nothing left in the credential store, the read falls through to the file's rotated value.
  EXPECT_EQ(Value("hydra-tokens:cloud"), rotated);
  // One that fits goes to both stores again.
  ASSERT_FALSE(keychain_.Set("hydra-tokens:cloud", std::string(2560, 's')));
  EXPECT_EQ(OsValue("hydra-tokens:cloud"), std::string(2560, 's'));
}

TEST_F(OsStore, WithAnUnreadableFile) {
  ASSERT_FALSE(keychain_.Set("a", "1"));
  // The file store can no longer be opened.
  ASSERT_EQ(::chmod(file_->credPath().c_str(), 0), 0);
  desktoptest::WithoutFileOverride as_user;
  // Delete still removes the credential store's entry, and succeeds.
  ASSERT_FALSE(keychain_.Delete("a"));
  EXPECT_EQ(OsValue("a"), "<none>");
  // A value the credential store holds is still read.
  ASSERT_FALSE(keychain_.Set("b", "2"));
  EXPECT_EQ(Value("b"), "2");
  // Without the credential store, the file's failure is the answer.
  fake_->broken = true;
  // With both stores failing, the file's open error is what Set returns.
  base::Error err = keychain_.Set("c", "3");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + file_->credPath() + ": permission denied");
}

}  // namespace
}  // namespace auth
