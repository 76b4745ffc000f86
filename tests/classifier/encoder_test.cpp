// The text encoder: the search for its files, the runtime's one-time
// initialisation, and encodings of generated models checked against
// vectors computed independently in numpy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "classifier/embedder.h"
#include "classifier/encoder.h"
#include "classifier/onnx_runtime.h"
#include "classifier_test_paths.h"
#include "permissions/temp_dir.h"

namespace classifier {
namespace {

using permissions::testing::TempDir;

// The process runtime over the real library, or null (the test skips).
const OnnxRuntime* Runtime() {
  // Checking for the file first makes a missing library skip the test instead of calling
  // Initialize on it.
  if (!base::FileExists(testing::RuntimeLib())) return nullptr;
  auto rt = ProcessRuntime().Initialize(testing::RuntimeLib());
  return rt.ok() ? *rt : nullptr;
}

// Declares rt in the calling test and skips the test when no runtime is available; GTEST_SKIP
// returns from the test, so it must come before any use of rt.
#define REQUIRE_RUNTIME(rt)                                                                                    \
  const OnnxRuntime* rt = Runtime();                                                                           \
  if (!rt) GTEST_SKIP() << "ONNX Runtime not at " << testing::RuntimeLib() << " (run scripts/setup or set " \
                        << kRuntimeLibEnv << ")"

// Skips the test when the build did not generate the named model.
#define REQUIRE_MODEL(name)                                                              \
  if (!base::FileExists(testing::Model(name)))                                           \
  GTEST_SKIP() << "no generated model " << testing::Model(name)                          \
               << " (needs python3-onnx and python3-numpy, and the vocabulary; run scripts/setup)"

// Creates the parent folders and a one-byte file, enough for the searches, which only look for
// readable files.
void Touch(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "x";
}

// A search over a temporary tree: an environment of its own, the program
// placed in exe_dir.
struct FakeSearch {
  std::map<std::string, std::string> env;
  std::string exe_dir;
  std::string home;
  // The callbacks capture this, so the FakeSearch must outlive the returned search, and later
  // edits to env, exe_dir or home are seen by the next call.
  EncoderSearch Get() const {
    EncoderSearch s;
    s.ExecutableDir = [this] { return exe_dir; };
    // A variable that is not set reads as the empty string.
    s.Getenv = [this](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    s.HomeDir = [this] { return home; };
    return s;
  }
};

TEST(EncoderSearch, RuntimeLibrary) {
  TempDir dir;
  FakeSearch s;
  // XDG_DATA_HOME places the runtime folder at data/kelvane/runtime.
  s.env["XDG_DATA_HOME"] = dir / "data";
  s.exe_dir = dir / "bin";
  const std::string runtime = dir / "data/kelvane/runtime";
  const std::string lib = "libonnxruntime.so.1";

  // Nothing anywhere: every candidate in order, the error names them all.
  auto r = resolveRuntimeLib(s.Get());
  // Nothing found leaves path empty, and tried lists the five candidates in search order, the
  // runtime folder given as a glob.
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.tried, (std::vector<std::string>{dir / "bin/engine/onnxruntime/" + lib, runtime + "/*/lib/" + lib,
                                                "/usr/lib/" + lib, "/usr/local/lib/" + lib,
                                                "/usr/local/lib64/" + lib}));
  RuntimeLoader loader;
  // The search fails before anything is loaded, and the error joins every tried path with ", ".
  auto enc = DefaultEncoder(s.Get(), loader);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Message(), "onnxruntime shared library not found; tried " + dir / "bin/engine/onnxruntime/" +
                                       lib + ", " + runtime + "/*/lib/" + lib + ", /usr/lib/" + lib +
                                       ", /usr/local/lib/" + lib + ", /usr/local/lib64/" + lib +
                                       " (set KELVANE_ONNXRUNTIME_LIB to point at one)");

  // Under the runtime folder the folder whose name sorts last wins, and in
  // one folder the folder itself beats lib64, which beats lib.
  Touch(runtime + "/1.20/lib/" + lib);
  Touch(runtime + "/1.31/lib/" + lib);
  Touch(runtime + "/0.9/" + lib);
  Touch(runtime + "/not-a-folder");
  // The folder choice comes before placement inside it: 0.9 holds the library directly, yet 1.31,
  // which sorts after 1.20 and 0.9, is used, and the plain file not-a-folder is passed over.
  EXPECT_EQ(resolveRuntimeLib(s.Get()).path, runtime + "/1.31/lib/" + lib);
  Touch(runtime + "/1.31/lib64/" + lib);
  EXPECT_EQ(resolveRuntimeLib(s.Get()).path, runtime + "/1.31/lib64/" + lib);
  Touch(runtime + "/1.31/" + lib);
  EXPECT_EQ(resolveRuntimeLib(s.Get()).path, runtime + "/1.31/" + lib);
  // A folder named like the library is not readable as one.
  std::filesystem::create_directories(runtime + "/2.0/lib/" + lib);
  // 2.0 sorts after 1.31 but holds only a directory where the library should be, so the search
  // keeps 1.31.
  EXPECT_EQ(resolveRuntimeLib(s.Get()).path, runtime + "/1.31/" + lib);

  // Beside the program comes first.
  Touch(dir / "bin/engine/onnxruntime/" + lib);
  EXPECT_EQ(resolveRuntimeLib(s.Get()).path, dir / "bin/engine/onnxruntime/" + lib);

  // The override is all that is searched, readable or not.
  for (std::string bad : {dir.path(), dir / "missing.so"}) {
    // Both a directory and a missing file fail, tried holds only the override, and the error
    // quotes the variable with its value.
    s.env["KELVANE_ONNXRUNTIME_LIB"] = bad;
    r = resolveRuntimeLib(s.Get());
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.tried, std::vector<std::string>{bad});
    enc = DefaultEncoder(s.Get(), loader);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().Message(),
              "onnxruntime shared library KELVANE_ONNXRUNTIME_LIB=\"" + bad + "\" is not a readable file");
  }
  s.env["KELVANE_ONNXRUNTIME_LIB"] = runtime + "/0.9/" + lib;
  // The override is taken even though the search itself would now pick the library beside the
  // program.
  EXPECT_EQ(resolveRuntimeLib(s.Get()).path, runtime + "/0.9/" + lib);
}

TEST(EncoderSearch, ModelAndDataRoot) {
  TempDir dir;
  FakeSearch s;
  s.exe_dir = dir / "bin";
  s.home = dir / "home";
  // A library to get past its search; it is never loaded here.
  s.env["KELVANE_ONNXRUNTIME_LIB"] = dir / "lib.so";
  Touch(dir / "lib.so");

  const std::string beside = dir / "bin/engine/models/all-MiniLM-L6-v2.onnx";
  const std::string in_home = dir / "home/.local/share/kelvane/models/all-MiniLM-L6-v2.onnx";
  // Without XDG_DATA_HOME the home candidate is under home/.local/share; unlike the runtime
  // search, the path is set to the last candidate even when no file exists.
  auto r = resolveModelPath(s.Get());
  EXPECT_EQ(r.path, in_home);
  EXPECT_EQ(r.tried, (std::vector<std::string>{beside, in_home}));
  RuntimeLoader loader;
  // DefaultEncoder checks that the model exists and reports both candidates when it does not.
  auto enc = DefaultEncoder(s.Get(), loader);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Message(), "encoder model not found; tried " + beside + ", " + in_home +
                                       " (set KELVANE_ENCODER_MODEL to point at one)");

  s.env["XDG_DATA_HOME"] = dir / "xdg";
  // XDG_DATA_HOME replaces home/.local/share for the model too.
  EXPECT_EQ(resolveModelPath(s.Get()).path, dir / "xdg/kelvane/models/all-MiniLM-L6-v2.onnx");
  s.env.erase("XDG_DATA_HOME");
  s.home.clear();
  s.exe_dir.clear();
  // With no program folder and no home, the one candidate is the relative .local/share path.
  r = resolveModelPath(s.Get());
  EXPECT_EQ(r.path, ".local/share/kelvane/models/all-MiniLM-L6-v2.onnx");
  EXPECT_EQ(r.tried.size(), 1u);

  s.exe_dir = dir / "bin";
  Touch(beside);
  // A model beside the program is preferred over the one under the data folder.
  EXPECT_EQ(resolveModelPath(s.Get()).path, beside);
  // The override is taken as it is; DefaultEncoder tests it.
  s.env["KELVANE_ENCODER_MODEL"] = dir / "elsewhere.onnx";
  r = resolveModelPath(s.Get());
  EXPECT_EQ(r.path, dir / "elsewhere.onnx");
  EXPECT_EQ(r.tried, std::vector<std::string>{dir / "elsewhere.onnx"});
  // The missing override is reported as not found, with only its own path tried.
  enc = DefaultEncoder(s.Get(), loader);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Message(), "encoder model not found; tried " + dir / "elsewhere.onnx" +
                                       " (set KELVANE_ENCODER_MODEL to point at one)");
}

// A library that is not a usable ONNX Runtime fails the one initialisation,
// and the failure is reported again on every later call.
TEST(EncoderRuntime, InitialisationFailureIsRemembered) {
  // Each case points the override at a library built for this test that is not a working runtime:
  // one lacks the entry symbol, one lacks the C API version required.
  struct Case {
    std::string lib;
    std::string cause;
  } cases[] = {
      {CORUND_TEST_STANDIN_NO_SYMBOL, std::string(CORUND_TEST_STANDIN_NO_SYMBOL) + " exports no OrtGetApiBase"},
      {CORUND_TEST_STANDIN_NO_API, "onnxruntime 0.0.0-standin offers no C API version 29"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Touch(dir / "model.onnx");
    FakeSearch s;
    s.env["KELVANE_ONNXRUNTIME_LIB"] = c.lib;
    s.env["KELVANE_ENCODER_MODEL"] = dir / "model.onnx";
    // A fresh loader per case, so each case's first call makes the one initialisation attempt.
    RuntimeLoader loader;
    // The second call returns the same message without a new attempt.
    for (int call = 0; call < 2; ++call) {
      auto enc = DefaultEncoder(s.Get(), loader);
      ASSERT_FALSE(enc.ok());
      EXPECT_EQ(enc.error().Message(), "onnxruntime InitializeEnvironment (lib " + c.lib + "): " + c.cause)
          << "call " << call;
    }
    // Even a good library is not tried once the attempt has failed.
    if (base::FileExists(testing::RuntimeLib())) {
      // The message names the path just passed, but carries the cause of the first failure.
      auto again = loader.Initialize(testing::RuntimeLib());
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().Message(),
                "onnxruntime InitializeEnvironment (lib " + testing::RuntimeLib() + "): " + c.cause);
    }
  }
}

// A failed build is recorded as a test failure and gives null, so callers assert on the pointer.
std::shared_ptr<Embedder> SmallEmbedder(const OnnxRuntime& rt) {
  auto e = NewMeanPoolingEmbedder(rt, testing::Model("small.onnx"), kSentenceDimension);
  EXPECT_TRUE(e.ok()) << e.error().Message();
  return e.ok() ? *e : nullptr;
}

// The small model's vectors against numpy's: binds the three inputs by
// name, masks the padding, pools and normalises like the reference.
TEST(Embedder, SmallModelMatchesReference) {
  REQUIRE_RUNTIME(rt);
  REQUIRE_MODEL("small.onnx");
  auto e = SmallEmbedder(*rt);
  ASSERT_TRUE(e);
  // Each case in the reference file holds a text, its token ids and the expected vector; the
  // vocabulary sits beside the model as "<model>.vocab".
  auto text = base::ReadFile(testing::Model("small.expected.json"));
  ASSERT_TRUE(text.ok());
  auto cases = nlohmann::json::parse(*text);
  ASSERT_FALSE(cases.empty());
  auto tok = buildTokenizer(testing::Model("small.onnx") + ".vocab");
  ASSERT_TRUE(tok.ok());
  for (const auto& c : cases) {
    const std::string input = c["text"];
    // Ids are compared before vectors, so a tokenizer mismatch shows apart from a numeric one.
    EXPECT_EQ(*tok->Tokenize(input), c["ids"].get<std::vector<int64_t>>()) << input;
    auto v = e->Encode({}, input);
    ASSERT_TRUE(v.ok()) << input << ": " << v.error().Message();
    auto want = c["vector"].get<std::vector<float>>();
    ASSERT_EQ(v->size(), want.size()) << input;
    // Summed in double, so the unit-length check below is not blurred by float rounding.
    double norm = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR((*v)[i], want[i], 1e-6) << input << " [" << i << "]";
      norm += double((*v)[i]) * (*v)[i];
    }
    EXPECT_NEAR(norm, 1.0, 1e-5) << input;
  }
}

TEST(Embedder, EdgeCases) {
  REQUIRE_RUNTIME(rt);
  REQUIRE_MODEL("small.onnx");
  auto e = SmallEmbedder(*rt);
  ASSERT_TRUE(e);
  auto enc = [&](const std::string& t) { return e->Encode({}, t); };

  // Empty, blank and control-character-only texts give no tokens, so pooling has nothing to
  // average and fails.
  for (std::string empty : {"", " \t\n ", "\x01\x02"}) {
    auto v = enc(empty);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), "meanPool: attention mask selected 0 tokens");
  }
  // Only the first 128 tokens count.
  std::string many, more;
  for (int i = 0; i < 128; ++i) many += "cat ";
  more = many + "dog dog dog";
  // The added "dog" words fall past the cut, so both texts give one vector, while "cat cat"
  // differs, so the number of tokens below the cut still counts.
  EXPECT_EQ(*enc(many), *enc(more));
  EXPECT_NE(*enc(many), *enc("cat cat"));
  // Capitals fold; accents do not.
  EXPECT_EQ(*enc("THE Cat SAT"), *enc("the cat sat"));
  EXPECT_NE(*enc("café"), *enc("cafe"));
  // The accented and plain spellings are not only unequal but measurably apart.
  EXPECT_LT(Cosine(*enc("café"), *enc("cafe")), 0.999f);
  // Unknown words are all the one "[UNK]".
  EXPECT_EQ(*enc("zebra"), *enc("giraffe"));
  // An encoding failure leaves the encoder usable.
  EXPECT_TRUE(enc("hello").ok());

  // Vocabularies beside a copy of the model.
  struct Case {
    const char* what;
    std::string vocab;
    std::string text;
    std::string error;  // of the build, else of the encode
    // Chooses whether the expected error is checked on the build or on an Encode.
    bool build_fails;
  } cases[] = {
      {"four tokens between blank lines", "\n[UNK]\n\nhello\n\n\nworld\n\n!\n\n", "hello",
       "tokenizer: vocab file \"VOCAB\" has 4 entries; expected >=5 (BERT special tokens)", true},
      {"no [UNK]", "[PAD]\n[CLS]\n[SEP]\n[MASK]\nhello\n", "hello zebra",
       "tokenize: a word is not in the vocabulary, which has no \"[UNK]\" token", false},
  };
  // The first vocabulary has four entries once blank lines are skipped, one short of the five
  // required; the second builds but cannot encode a word it lacks, having no "[UNK]" to fall back
  // on.
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::copy_file(testing::Model("small.onnx"), dir / "m.onnx");
    // The build reads the vocabulary from the model's path plus ".vocab".
    std::ofstream(dir / "m.onnx.vocab") << c.vocab;
    auto built = NewMeanPoolingEmbedder(*rt, dir / "m.onnx", kSentenceDimension);
    std::string want = c.error;
    // The placeholder becomes the temporary vocabulary's path, known only at run time.
    if (auto at = want.find("VOCAB"); at != std::string::npos) want.replace(at, 5, dir / "m.onnx.vocab");
    if (c.build_fails) {
      ASSERT_FALSE(built.ok()) << c.what;
      EXPECT_EQ(built.error().Message(), want) << c.what;
      continue;
    }
    ASSERT_TRUE(built.ok()) << c.what << ": " << built.error().Message();
    auto v = (*built)->Encode({}, c.text);
    ASSERT_FALSE(v.ok()) << c.what;
    EXPECT_EQ(v.error().Message(), want) << c.what;
  }

  // Blank lines between tokens give consecutive ids: the same model with
  // the vocabulary spread out encodes the same.
  TempDir dir;
  std::filesystem::copy_file(testing::Model("small.onnx"), dir / "m.onnx");
  auto vocab = base::ReadFile(testing::Model("small.onnx") + ".vocab");
  ASSERT_TRUE(vocab.ok());
  std::string spread;
  // Each newline becomes a newline, a line holding only a carriage return, and a blank line; the
  // equal vectors below show such lines take no id.
  for (char ch : *vocab) spread += ch == '\n' ? std::string("\n\r\n\n") : std::string(1, ch);
  std::ofstream(dir / "m.onnx.vocab") << spread;
  auto spread_embedder = NewMeanPoolingEmbedder(*rt, dir / "m.onnx", kSentenceDimension);
  ASSERT_TRUE(spread_embedder.ok());
  EXPECT_EQ(*(*spread_embedder)->Encode({}, "the big dog"), *enc("the big dog"));
}

TEST(Embedder, ConstructionErrors) {
  REQUIRE_RUNTIME(rt);
  REQUIRE_MODEL("small.onnx");
  TempDir dir;
  // A missing model fails at its stat, with the path named in the message twice.
  auto missing = NewMeanPoolingEmbedder(*rt, dir / "none.onnx", kSentenceDimension);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "model file \"" + dir / "none.onnx" + "\": stat " + dir / "none.onnx" +
                                           ": no such file or directory (classifier refuses to start without it)");

  // bad.onnx is no model, yet the error is the missing vocabulary, so the vocabulary is read
  // before the model is parsed.
  std::ofstream(dir / "bad.onnx") << "not a model";
  auto no_vocab = NewMeanPoolingEmbedder(*rt, dir / "bad.onnx", kSentenceDimension);
  ASSERT_FALSE(no_vocab.ok());
  EXPECT_EQ(no_vocab.error().Message(),
            "tokenizer: open " + dir / "bad.onnx.vocab" + ": no such file or directory");

  std::filesystem::copy_file(testing::Model("small.onnx") + ".vocab", dir / "bad.onnx.vocab");
  auto bad = NewMeanPoolingEmbedder(*rt, dir / "bad.onnx", kSentenceDimension);
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, since the rest is the runtime's own text.
  EXPECT_EQ(bad.error().Message().rfind("onnx session (want output \"last_hidden_state\"): ", 0), 0u)
      << bad.error().Message();

  // A width the model does not give fails at the run, not at the build,
  // and leaves the encoder usable for the next call.
  auto narrow = NewMeanPoolingEmbedder(*rt, testing::Model("small.onnx"), 100);
  ASSERT_TRUE(narrow.ok());
  // The width of 100 is checked against the model's output only here, at the run.
  auto v = (*narrow)->Encode({}, "hello");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message().rfind("onnx run: ", 0), 0u) << v.error().Message();
}

TEST(Embedder, CloseAndConcurrentCalls) {
  REQUIRE_RUNTIME(rt);
  REQUIRE_MODEL("small.onnx");
  auto e = SmallEmbedder(*rt);
  ASSERT_TRUE(e);
  const std::vector<std::string> texts = {"hello world", "the cat sat on the mat", "running dogs", "a big dog!",
                                          "café", "the bigger cat"};
  std::vector<std::vector<float>> serial;
  for (const auto& t : texts) serial.push_back(*e->Encode({}, t));

  // Calls from several tasks at once give the vectors of serial calls.
  std::vector<std::thread> threads;
  // One counter per thread, each written only by its own thread and read after the joins, so no
  // lock is needed.
  std::vector<int> mismatches(8, 0);
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        // Shifting by the worker number has threads encode different texts at once; worker 3 in
        // round 4 takes (3 + 4) % 6 = 1.
        size_t i = static_cast<size_t>(w + round) % texts.size();
        auto v = e->Encode({}, texts[i]);
        if (!v.ok() || *v != serial[i]) ++mismatches[static_cast<size_t>(w)];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));

  // Close reports no failure here or on a second call, and Encode between them is refused.
  EXPECT_FALSE(e->Close());
  auto after = e->Encode({}, "hello");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Message(), "embedder: Encode called after Close");
  EXPECT_FALSE(e->Close());
}

// The process encoder built the way the daemon builds it, over a model of
// MiniLM-L6's shape and the real vocabulary.
TEST(Embedder, MiniLMShapedModel) {
  REQUIRE_RUNTIME(rt);
  REQUIRE_MODEL("minilm-shaped.onnx");
  FakeSearch s;
  s.env["KELVANE_ONNXRUNTIME_LIB"] = testing::RuntimeLib();
  s.env["KELVANE_ENCODER_MODEL"] = testing::Model("minilm-shaped.onnx");
  // ProcessRuntime is passed as the loader, so the encoder is built on the process runtime.
  auto enc = DefaultEncoder(s.Get(), ProcessRuntime());
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  auto a = (*enc)->Encode({}, "Can someone review the deploy script?");
  auto b = (*enc)->Encode({}, "please look at the deployment script");
  ASSERT_TRUE(a.ok() && b.ok());
  // 384 is the width of a MiniLM-L6 sentence vector.
  ASSERT_EQ(a->size(), 384u);
  EXPECT_NEAR(Cosine(*a, *a), 1.0f, 1e-6);
  // Two different sentences must fall short of the self-similarity of 1.
  EXPECT_LT(Cosine(*a, *b), 1.0f);
}

TEST(Vectors, CosineNormalizeAndFallback) {
  std::vector<float> v(384);
  // sin(i + 1) gives a vector of mixed signs with no zero entries.
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(float(i) + 1);
  std::vector<float> neg(v.size());
  for (size_t i = 0; i < v.size(); ++i) neg[i] = -v[i];
  EXPECT_NEAR(Cosine(v, v), 1.0f, 1e-6);
  EXPECT_NEAR(Cosine(v, neg), -1.0f, 1e-6);
  // A zero vector, empty vectors and a zero first vector each give a cosine of 0.
  EXPECT_EQ(Cosine(v, std::vector<float>(kMockDimension, 0.0f)), 0.0f);
  EXPECT_EQ(Cosine({}, {}), 0.0f);
  EXPECT_EQ(Cosine({0, 0}, {1, 0}), 0.0f);

  auto unit = Normalize({3, 4});
  // {3, 4} has length 5, giving {0.6, 0.8}; the zero vector is returned unchanged rather than
  // divided by zero.
  EXPECT_EQ(unit, (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(Normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));

  auto mock = NewMockEncoder();
  auto z = mock->Encode({}, "");
  ASSERT_TRUE(z.ok());
  // The mock gives zeros for an empty text and counts every Encode call, here two.
  EXPECT_EQ(*z, std::vector<float>(kMockDimension, 0.0f));
  EXPECT_TRUE(mock->Encode({}, "anything").ok());
  EXPECT_EQ(mock->Calls(), 2);
}

TEST(Vectors, MeanPool) {
  const float hidden[] = {1, 2, 3, 4, 5, 6, 100, 100};
  const int64_t mask[] = {1, 0, 1, 0};
  // Four tokens of width 2: (1,2), (3,4), (5,6), (100,100); the mask keeps the first and third,
  // whose mean is (3,4).
  auto pooled = meanPool(hidden, mask, 2);
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(*pooled, (std::vector<float>{3, 4}));
  // Four tokens of width 2 need 8 floats, so 7 is refused with both numbers in the message.
  auto small = meanPool(std::span<const float>(hidden, 7), mask, 2);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().Message(), "last_hidden_state too small: got 7, want >=8");
}

}  // namespace
}  // namespace classifier
