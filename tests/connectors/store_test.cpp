// The connector secret store through its two frames: what each frame
// answers and leaves in the file, when the Google hooks are called, how a
// damaged file is answered and kept, and two processes writing at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agentproto/codec.h"
#include "agentproto/connector.h"
#include "agentproto/registry.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "connectors/frames.h"
#include "connectors/store.h"

namespace connectors {
namespace {

using Json = nlohmann::json;

class ConnectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char t[] = "/tmp/connector-store-XXXXXX";
    dir_ = ::mkdtemp(t);
    // The store lives in a "kelvane" folder inside the temporary directory; the file test checks
    // its mode.
    auto s = OpenStoreAt(dir_ + "/kelvane");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
    // The hook records each token and returns revoke_error_, which is empty by default so a revoke
    // succeeds.
    google_.RevokeToken = [this](const std::string& token) -> base::Error {
      revoked_.push_back(token);
      // What the table holds when the hook runs: it comes before the change.
      seen_at_revoke_ = store_->Get("g", "refresh_token");
      return revoke_error_;
    };
    // Invalidation is only recorded, so each case can check which connector ids it touched.
    google_.InvalidateToken = [this](const std::string& id) { invalidated_.push_back(id); };
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }

  // One frame through HandleFrame; the answer's payload as the host reads it.
  Json Frame(const std::shared_ptr<Store>& store, const std::string& type, const Json& payload) {
    // NewPayload gives null for a type it does not know, and the frame then yields an empty value.
    auto req = agentproto::NewPayload(type);
    EXPECT_TRUE(req) << type;
    if (!req) return {};
    auto value = base::json::Parse(payload.dump());
    EXPECT_TRUE(value.ok());
    auto err = req->DecodeJSON(*value);
    EXPECT_FALSE(err) << err.Message();
    // HandleFrame answers null for a frame that is not a connector frame; that shows here as a
    // JSON null.
    auto answer = HandleFrame(store, *req, google_);
    if (!answer) return nullptr;
    auto frame = agentproto::MarshalFrame(*answer);
    EXPECT_TRUE(frame.ok());
    return Json::parse(frame->substr(1))["payload"];  // after the 0x00 of the JSON form
  }

  std::string dir_;
  GoogleHooks google_;
  std::shared_ptr<Store> store_;
  std::vector<std::string> revoked_;
  std::vector<std::string> invalidated_;
  // It holds the refresh token the store had when the revoke hook last ran.
  std::string seen_at_revoke_;
  base::Error revoke_error_;
};

TEST_F(ConnectorStoreTest, FramesChangeAndReportTheSecrets) {
  struct Case {
    const char* name;
    std::map<std::string, std::map<std::string, std::string>> before;
    const char* type;
    const char* payload;
    const char* answer;
    std::map<std::string, std::vector<std::string>> after;  // every stored connector's names
    std::vector<std::string> revoked;
    std::vector<std::string> invalidated;
  };
  // Stored names come back sorted. An empty value removes a name, and an answer with nothing left
  // has no "stored" key. Any set with values invalidates the connector, while a removal alone does
  // not; unknown removal names and empty names are skipped. Revoke runs only when a refresh token
  // is already stored, and an empty id fails without invalidating.
  const std::vector<Case> cases = {
      {"values on an empty store",
       {},
       "connector.secret_set",
       R"({"connectorId":"c","values":{"b":"y","a":"x"},"requestId":"1"})",
       R"({"ok":true,"stored":["a","b"],"requestId":"1"})",
       {{"c", {"a", "b"}}},
       {},
       {"c"}},
      {"removal down to nothing drops the connector",
       {{"c", {{"a", "x"}, {"b", "y"}}}},
       "connector.secret_set",
       R"({"connectorId":"c","values":{"b":""},"remove":["a"],"requestId":"2"})",
       R"({"ok":true,"requestId":"2"})",
       {},
       {},
       {"c"}},
      {"removeAll with a value leaves exactly that value",
       {{"c", {{"a", "x"}}}, {"other", {{"k", "v"}}}},
       "connector.secret_set",
       R"({"connectorId":"c","values":{"c":"z"},"removeAll":true,"requestId":"3"})",
       R"({"ok":true,"stored":["c"],"requestId":"3"})",
       {{"c", {"c"}}, {"other", {"k"}}},
       {},
       {"c"}},
      {"a removal only does not invalidate",
       {{"c", {{"a", "x"}, {"b", "y"}}}},
       "connector.secret_set",
       R"({"connectorId":"c","remove":["a","missing"],"requestId":"4"})",
       R"({"ok":true,"stored":["b"],"requestId":"4"})",
       {{"c", {"b"}}},
       {},
       {}},
      {"an empty name is skipped",
       {},
       "connector.secret_set",
       R"({"connectorId":"c","values":{"":"x","n":"v"},"requestId":"5"})",
       R"({"ok":true,"stored":["n"],"requestId":"5"})",
       {{"c", {"n"}}},
       {},
       {"c"}},
      {"revoke without a stored token calls nothing",
       {{"g", {{"account", "me"}}}},
       "connector.secret_set",
       R"({"connectorId":"g","values":{"refresh_token":"rt-new"},"revokeGoogle":true,"requestId":"6"})",
       R"({"ok":true,"stored":["account","refresh_token"],"requestId":"6"})",
       {{"g", {"account", "refresh_token"}}},
       {},
       {"g"}},
      {"revoke with a stored token, which removeAll then deletes",
       {{"g", {{"refresh_token", "rt-old"}}}},
       "connector.secret_set",
       R"({"connectorId":"g","removeAll":true,"revokeGoogle":true,"requestId":"7"})",
       R"({"ok":true,"requestId":"7"})",
       {},
       {"rt-old"},
       {"g"}},
      {"an empty connector id",
       {},
       "connector.secret_set",
       R"({"connectorId":"","values":{"a":"x"},"requestId":"8"})",
       R"({"ok":false,"error":"connector id required","requestId":"8"})",
       {},
       {},
       {}},
      {"status of a known and an unknown id",
       {{"p", {{"b", "1"}, {"a", "2"}}}, {"r", {{"z", "3"}}}},
       "connector.secret_status",
       R"({"connectorIds":["p","q"],"requestId":"9"})",
       R"({"stored":{"p":["a","b"],"q":[]},"requestId":"9"})",
       {{"p", {"a", "b"}}, {"r", {"z"}}},
       {},
       {}},
      {"status without ids lists every connector",
       {{"p", {{"a", "2"}}}, {"r", {{"z", "3"}}}},
       "connector.secret_status",
       R"({"requestId":"10"})",
       R"({"stored":{"p":["a"],"r":["z"]},"requestId":"10"})",
       {{"p", {"a"}}, {"r", {"z"}}},
       {},
       {}},
      {"status of an empty store",
       {},
       "connector.secret_status",
       R"({"requestId":"11"})",
       R"({"stored":{},"requestId":"11"})",
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the file empties the store, so each case starts only from its own "before" table.
    std::filesystem::remove(store_->Path());
    // The empty removal list and false removeAll make each preset a plain set.
    for (const auto& [id, values] : c.before) ASSERT_TRUE(store_->Set(id, values, {}, false).ok());
    revoked_.clear();
    invalidated_.clear();
    EXPECT_EQ(Frame(store_, c.type, Json::parse(c.payload)), Json::parse(c.answer));
    // An empty id list asks for the names of every stored connector.
    auto names = store_->Names({});
    ASSERT_TRUE(names.ok()) << names.error().Message();
    EXPECT_EQ(*names, c.after);
    EXPECT_EQ(revoked_, c.revoked);
    EXPECT_EQ(invalidated_, c.invalidated);
  }
  // The revoke hook ran while the old token was still stored.
  EXPECT_EQ(seen_at_revoke_, "rt-old");
}

TEST_F(ConnectorStoreTest, FailedRevokeIsLoggedAndTheChangeStillMade) {
  ASSERT_TRUE(store_->Set("g", {{"refresh_token", "rt-1"}}, {}, false).ok());
  // The hook now fails; the frame's answer must still be ok.
  revoke_error_ = base::Error::New("google revoke: unreachable");
  EXPECT_EQ(Frame(store_, "connector.secret_set",
                  Json::parse(R"({"connectorId":"g","removeAll":true,"revokeGoogle":true,"requestId":"r"})")),
            Json::parse(R"({"ok":true,"requestId":"r"})"));
  EXPECT_EQ(revoked_, std::vector<std::string>{"rt-1"});
  // The change is made even though the revoke failed, so the old token is gone.
  EXPECT_EQ(store_->Get("g", "refresh_token"), "");
}

// The file holds no secret text, keeps its shape and modes, and another
// store over the same folder reads it.
TEST_F(ConnectorStoreTest, FileIsSealedAndShared) {
  ASSERT_TRUE(store_->Set("c", {{"token", "very-secret-value"}}, {}, false).ok());
  auto text = base::ReadFile(store_->Path());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("very-secret-value"), std::string::npos);
  auto env = Json::parse(*text);
  EXPECT_EQ(env["v"], 1);
  // The nonce decodes to 24 bytes, and a 23-byte nonce is rejected below.
  EXPECT_EQ(base::Base64Decode(env["nonce_b64"].get<std::string>())->size(), 24u);
  // The file is JSON indented by two spaces, with "v" as its first key and no trailing newline.
  EXPECT_EQ(text->substr(0, 9), "{\n  \"v\": ");
  EXPECT_NE(text->back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(store_->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/kelvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No ".tmp" file is left behind after the write.
  EXPECT_FALSE(std::filesystem::exists(store_->Path() + ".tmp"));
  // A second store opened over the same folder can decrypt the first store's file.
  auto again = OpenStoreAt(dir_ + "/kelvane");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get("c", "token"), "very-secret-value");
}

// A file whose nonce is one byte short is answered with the nonce error and
// never replaced; a file sealed under another key with the decrypt error.
TEST_F(ConnectorStoreTest, UnreadableFileIsAnsweredAndKept) {
  ASSERT_TRUE(store_->Set("c", {{"a", "x"}}, {}, false).ok());
  auto good = base::ReadFile(store_->Path());
  ASSERT_TRUE(good.ok());
  struct Case {
    const char* name;
    std::function<std::string(Json)> damage;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a 23-byte nonce",
       [](Json env) {
         // One byte short of the 24 the store requires.
         env["nonce_b64"] = base::Base64Encode(std::string(23, 'n'));
         return env.dump(2);
       },
       "connector store: bad nonce"},
      {"a nonce that is not base64",
       [](Json env) {
         env["nonce_b64"] = "***";
         return env.dump(2);
       },
       "connector store: bad nonce"},
      {"another key's ciphertext",
       [](Json env) {
         std::string ct = *base::Base64Decode(env["ct_b64"].get<std::string>());
         // One flipped bit in the ciphertext is enough for decryption to fail.
         ct[0] ^= 1;
         env["ct_b64"] = base::Base64Encode(ct);
         return env.dump(2);
       },
       "connector store: decrypt failed (wrong key or corrupted file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = c.damage(Json::parse(*good));
    // WriteFileAtomic returns an empty error on success, hence ASSERT_FALSE.
    ASSERT_FALSE(base::WriteFileAtomic(store_->Path(), bad));
    // Status on a damaged file still answers an empty "stored" object next to the error.
    const Json status_answer = {{"stored", Json::object()}, {"error", c.error}, {"requestId", "s"}};
    EXPECT_EQ(Frame(store_, "connector.secret_status", Json::parse(R"({"requestId":"s"})")), status_answer);
    const Json set_answer = {{"ok", false}, {"error", c.error}, {"requestId", "w"}};
    // The set is refused with the same error, and the file is left exactly as it was.
    EXPECT_EQ(Frame(store_, "connector.secret_set",
                    Json::parse(R"({"connectorId":"c","values":{"b":"y"},"requestId":"w"})")),
              set_answer);
    // Get answers an empty string when the file cannot be read.
    EXPECT_EQ(store_->Get("c", "a"), "");
    EXPECT_EQ(*base::ReadFile(store_->Path()), bad);
  }
  // No set succeeded, so no connector was invalidated.
  EXPECT_TRUE(invalidated_.empty());
}

TEST_F(ConnectorStoreTest, WithoutAStoreBothFramesSaySo) {
  EXPECT_EQ(Frame(nullptr, "connector.secret_set", Json::parse(R"({"connectorId":"c","requestId":"a"})")),
            Json::parse(R"({"ok":false,"error":"secret store unavailable on this computer","requestId":"a"})"));
  EXPECT_EQ(Frame(nullptr, "connector.secret_status", Json::parse(R"({"connectorIds":["c"],"requestId":"b"})")),
            Json::parse(R"({"stored":{},"error":"secret store unavailable on this computer","requestId":"b"})"));
  // provider.list is not a connector frame, so there is no answer.
  EXPECT_EQ(Frame(store_, "provider.list", Json::parse(R"({"requestId":"c"})")), nullptr);
}

// Two processes, each setting its own names on the same file many times at
// once: with the file lock neither loses a write of the other.
TEST_F(ConnectorStoreTest, TwoProcessesSettingAtOnceKeepBoth) {
  constexpr int kRounds = 20;
  std::vector<pid_t> children;
  for (const char* who : {"one", "two"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens its own store over the same folder, so only the file lock orders their
      // writes.
      auto s = OpenStoreAt(dir_ + "/kelvane");
      bool ok = s.ok();
      for (int i = 0; ok && i < kRounds; ++i)
        ok = (*s)->Set(std::string(who), {{"n" + std::to_string(i), "v"}}, {}, false).ok();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto names = store_->Names({"one", "two"});
  ASSERT_TRUE(names.ok());
  // Each process wrote kRounds distinct names under its own id, so any lost write shows as a
  // smaller count.
  EXPECT_EQ((*names)["one"].size(), static_cast<size_t>(kRounds));
  EXPECT_EQ((*names)["two"].size(), static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace connectors
