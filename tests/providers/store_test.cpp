// The provider store: rows survive a round trip through the sealed file,
// the errors the callers tell apart, and an unreadable file is moved aside,
// never deleted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "providers/store.h"
#include "sealed_store.h"

namespace providers {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/provider-store-XXXXXX";
    dir_ = ::mkdtemp(t);
    auto s = Store::OpenAt(dir_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = *s;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, RoundTripKeepsOrderAndSealsKeys) {
  EXPECT_TRUE(store_->List()->empty());  // no file yet
  Provider a{"anthropic", "Anthropic", "https://api.anthropic.com", "anthropic", "ANTHROPIC_API_KEY"};
  Provider b{"own", "Own", "https://llm.local/v1", "", "", "sk-very-secret", "", "m1"};
  ASSERT_FALSE(store_->Add(a));
  ASSERT_FALSE(store_->Add(b));
  auto rows = store_->List();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], a);
  EXPECT_EQ((*rows)[1], b);
  // The key never appears in the clear; the file and salt are private.
  auto file = base::ReadFile(store_->Path());
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->find("sk-very-secret"), std::string::npos);
  EXPECT_NE(file->find("\"ct_b64\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(store_->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/.salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second handle on the same folder reads the same rows.
  auto again = Store::OpenAt(dir_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get("own")->ModelID, "m1");
}

TEST_F(StoreTest, Errors) {
  EXPECT_TRUE(store_->Add(Provider{"", "n"}).Is(ErrInvalidProvider()));
  EXPECT_TRUE(store_->Add(Provider{"id", ""}).Is(ErrInvalidProvider()));
  ASSERT_FALSE(store_->Add(Provider{"id", "n"}));
  EXPECT_TRUE(store_->Add(Provider{"id", "other"}).Is(ErrProviderExists()));
  EXPECT_TRUE(store_->Get("nope").error().Is(ErrProviderNotFound()));
  EXPECT_TRUE(store_->Remove("nope").Is(ErrProviderNotFound()));
  ASSERT_FALSE(store_->Remove("id"));
  EXPECT_TRUE(store_->List()->empty());
}

// Template rows are keyed by (id, template slug): one id lives once as a
// plain row and once per template, and each template's rows are listed and
// removed without touching the others.
TEST_F(StoreTest, TemplateRowsByIdAndSlug) {
  ASSERT_FALSE(store_->Add(Provider{"p", "Plain"}));
  ASSERT_FALSE(store_->UpsertForTemplate("writer", Provider{"p", "", "https://w1"}));
  ASSERT_FALSE(store_->UpsertForTemplate("reviewer", Provider{"p", "", "https://r"}));
  ASSERT_FALSE(store_->UpsertForTemplate("writer", Provider{"q", ""}));
  ASSERT_FALSE(store_->UpsertForTemplate("writer", Provider{"p", "", "https://w2"}));  // replaced, moved last

  auto writer = store_->ListByTemplate("writer");
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(writer->size(), 2u);
  EXPECT_EQ((*writer)[0].ID, "q");
  EXPECT_EQ((*writer)[1].BaseURL, "https://w2");
  EXPECT_EQ((*writer)[1].TemplateSlug, "writer");
  ASSERT_EQ(store_->ListByTemplate("")->size(), 1u);  // the plain rows
  EXPECT_TRUE(store_->ListByTemplate("nobody")->empty());

  auto before = base::ReadFile(store_->Path());
  EXPECT_TRUE(store_->DeleteForTemplate("reviewer", "q").Is(ErrProviderNotFound()));
  EXPECT_EQ(*base::ReadFile(store_->Path()), *before);  // nothing written
  EXPECT_TRUE(store_->DeleteForTemplate("", "p").Is(ErrInvalidProvider()));
  EXPECT_TRUE(store_->DeleteForTemplate("writer", "").Is(ErrInvalidProvider()));
  EXPECT_EQ(store_->UpsertForTemplate("", Provider{"p", ""}).Message(),
            "provider: templateSlug required for UpsertForTemplate");

  ASSERT_FALSE(store_->DeleteForTemplate("writer", "p"));
  auto rows = store_->List();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);  // plain p, reviewer's p, writer's q
  EXPECT_EQ((*rows)[0].TemplateSlug, "");
  EXPECT_EQ((*rows)[1].TemplateSlug, "reviewer");
  EXPECT_EQ((*rows)[2].ID, "q");
}

TEST_F(StoreTest, ReplaceIsOneStepThatAnErrorLeavesUndone) {
  ASSERT_FALSE(store_->Add(Provider{"p", "Plain", "https://old"}));
  ASSERT_FALSE(store_->UpsertForTemplate("writer", Provider{"p", "", "https://w"}));
  ASSERT_FALSE(store_->Add(Provider{"q", "Other"}));

  // The builder sees the row it replaces; its error writes nothing.
  auto before = base::ReadFile(store_->Path());
  std::string seen;
  EXPECT_EQ(store_
                ->Replace("", "p",
                          [&](const Provider* stored) -> base::Result<Provider> {
                            seen = stored ? stored->BaseURL : "none";
                            return base::Error::New("refused");
                          })
                .Message(),
            "refused");
  EXPECT_EQ(seen, "https://old");
  EXPECT_EQ(*base::ReadFile(store_->Path()), *before);
  EXPECT_TRUE(store_->Replace("", "p", [](const Provider*) -> base::Result<Provider> { return Provider{"x", "X"}; })
                  .Is(ErrInvalidProvider()));

  // A template row is replaced alone; a plain row takes the template rows
  // of its id along; a row that is not there is added.
  ASSERT_FALSE(store_->Replace("writer", "p", [](const Provider* stored) -> base::Result<Provider> {
    return Provider{"p", "W", stored->BaseURL + "/2"};
  }));
  ASSERT_EQ(store_->List()->size(), 3u);
  EXPECT_EQ((*store_->ListByTemplate("writer"))[0].BaseURL, "https://w/2");
  ASSERT_FALSE(store_->Replace("", "p", [](const Provider*) -> base::Result<Provider> {
    return Provider{"p", "New", "https://new"};
  }));
  ASSERT_FALSE(store_->Replace("", "r", [&](const Provider* stored) -> base::Result<Provider> {
    seen = stored ? "a row" : "none";
    return Provider{"r", "R"};
  }));
  EXPECT_EQ(seen, "none");
  auto rows = store_->List();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].ID, "q");
  EXPECT_EQ((*rows)[1].BaseURL, "https://new");
  EXPECT_EQ((*rows)[1].TemplateSlug, "");
  EXPECT_EQ((*rows)[2].ID, "r");
}

std::vector<std::string> AsideFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("providers.json.unreadable-", 0) == 0) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(StoreTest, UnreadableFileIsMovedAsideNeverDeleted) {
  ASSERT_FALSE(store_->Add(Provider{"id", "n"}));
  std::vector<std::string> bad_files = {
      std::string("not json"), std::string(R"({"v":2,"salt_b64":"","nonce_b64":"","ct_b64":""})"),
      std::string(R"({"v":1,"salt_b64":"AAAA","nonce_b64":"AAAA","ct_b64":"AAAAAAAAAAAAAAAAAAAAAAAA"})"),
      testing::SealedUnderHost("another-host", R"({"providers":[{"id":"kept","name":"Kept"}]})")};
  for (size_t i = 0; i < bad_files.size(); ++i) {
    const std::string& bad = bad_files[i];
    ASSERT_FALSE(base::WriteFileAtomic(store_->Path(), bad));
    auto rows = store_->List();
    ASSERT_TRUE(rows.ok()) << bad;
    EXPECT_TRUE(rows->empty()) << bad;
    EXPECT_FALSE(base::FileExists(store_->Path())) << bad;
    // Each one kept under a name of its own, unchanged, even within one second.
    auto aside = AsideFiles(dir_);
    ASSERT_EQ(aside.size(), i + 1) << bad;
    bool found = false;
    for (const auto& path : aside) found = found || *base::ReadFile(path) == bad;
    EXPECT_TRUE(found) << bad;
  }
  // Moved once: the empty list after it is a plain missing file.
  EXPECT_TRUE(store_->List()->empty());
  EXPECT_EQ(AsideFiles(dir_).size(), bad_files.size());
  // Adding after a move aside starts a fresh store.
  ASSERT_FALSE(store_->Add(Provider{"new", "New"}));
  EXPECT_EQ(store_->List()->size(), 1u);
}

TEST_F(StoreTest, AFileSealedOnThisHostIsRead) {
  ASSERT_FALSE(base::WriteFileAtomic(
      store_->Path(), testing::SealedUnderHost(testing::ThisHostName(), R"({"providers":[{"id":"mine","name":"Mine"}]})")));
  auto rows = store_->List();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, "mine");
  EXPECT_TRUE(AsideFiles(dir_).empty());
}

}  // namespace
}  // namespace providers
