// The fallback encoder scores everything 0; caches keep vectors per text and
// report encoding failures without changing what they hold.
#include <gtest/gtest.h>

#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/routing_state.h"

namespace classifier {
namespace {

class FailingEncoder : public Encoder {
 public:
  base::Result<std::vector<float>> Encode(const base::Context&, const std::string&) override {
    return base::Error::New("model crashed");
  }
};

TEST(MockEncoder, KnownTextsAndZeros) {
  MockEncoder enc({{"hello", {1, 0}}});
  EXPECT_EQ(*enc.Encode({}, "hello"), (std::vector<float>{1, 0}));
  auto other = *enc.Encode({}, "anything else");
  EXPECT_EQ(other.size(), kMockDimension);
  EXPECT_FLOAT_EQ(Cosine(other, other), 0);
  EXPECT_FLOAT_EQ(Cosine({1, 0}, {1, 0}), 1);
  EXPECT_FLOAT_EQ(Cosine({1, 0}, {1, 0, 0}), 0);
}

TEST(Caches, UpdateClearAndFailure) {
  auto enc = std::make_shared<MockEncoder>(std::map<std::string, std::vector<float>>{{"p", {0.5f}}});
  ProfileCache profile(enc, "", "");
  ASSERT_FALSE(profile.Update("p", "slug"));
  EXPECT_EQ(profile.Vector(), std::vector<float>{0.5f});
  EXPECT_EQ(profile.Slug(), "slug");
  ASSERT_FALSE(profile.Update("", "slug2"));  // an empty text clears the vector
  EXPECT_TRUE(profile.Vector().empty());

  ProfileCache broken(std::make_shared<FailingEncoder>(), "old", "s");
  EXPECT_TRUE(broken.Update("new", "s2"));
  EXPECT_EQ(broken.Text(), "old");

  ProfileSet set(enc);
  EXPECT_FALSE(set.Upsert("", "p", "s"));  // nothing to do without an id
  EXPECT_EQ(set.Size(), 0u);
  ASSERT_FALSE(set.Upsert("a1", "p", "s"));
  ProfileSet::Entry e;
  ASSERT_TRUE(set.Get("a1", &e));
  EXPECT_EQ(e.Vector, std::vector<float>{0.5f});
  ProfileSet failing(std::make_shared<FailingEncoder>());
  EXPECT_TRUE(failing.Upsert("a1", "p", "s"));
  EXPECT_EQ(failing.Size(), 0u);
}

TEST(ResponderStore, ZeroValueWorksAndForgetsOldest) {
  ResponderStore store;
  for (int i = 0; i < 600; ++i) store.Put("m" + std::to_string(i), "d");
  EXPECT_EQ(store.Size(), 512u);
  EXPECT_FALSE(store.Get("m0", nullptr));
  std::string d;
  EXPECT_TRUE(store.Get("m599", &d));
  EXPECT_EQ(d, "d");
}

}  // namespace
}  // namespace classifier
