// Fixtures of the sign-in tests: curl as the browser that follows the
// authorization redirect to the loopback callback, a clock the test moves,
// a token store in memory, a configuration the test sets, and a logger
// whose records the test reads.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/keychain.h"
#include "base/files.h"
#include "base/format.h"
#include "clientconfig/config_source.h"
#include "clientconfig/logger.h"
#include "platform/process.h"
#include "testutil/temp_dir.h"

namespace signintest {

// What the browser saw at the end of its redirects.
struct Visit {
  int status = 0;       // of the last answer; 0 when curl failed
  std::string headers;  // of every answer on the way, as received
  std::string body;     // of the last answer
};

// Visits url as a browser would: follows redirects, keeps the answers.
inline Visit CurlVisit(const std::string& url) {
  testutil::TempDir dir;
  std::string headers = base::JoinPath(dir.path(), "headers"), body = base::JoinPath(dir.path(), "body");
  platform::ProcessOptions opts;
  opts.argv = {"curl", "-s", "-L", "--max-time", "20", "-D", headers, "-o", body, "-w", "%{http_code}", url};
  opts.stdout_mode = platform::Stdio::kPipe;
  Visit v;
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return v;
  auto out = (*proc)->TakeStdout().ReadAll();
  (*proc)->Wait();
  v.status = out.ok() ? std::atoi(out->c_str()) : 0;
  v.headers = base::ReadFile(headers).value_or("");
  v.body = base::ReadFile(body).value_or("");
  return v;
}

// The query value of key in url ("" when absent), percent-decoded.
inline std::string QueryValue(const std::string& url, const std::string& key) {
  size_t at = url.find("?" + key + "=");
  if (at == std::string::npos) at = url.find("&" + key + "=");
  if (at == std::string::npos) return "";
  size_t start = at + key.size() + 2, end = url.find('&', start);
  std::string raw = url.substr(start, end == std::string::npos ? std::string::npos : end - start), out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return out;
}

// A wall clock that stands still until the test moves it.
struct TestClock {
  std::atomic<int64_t> now_ms{1'700'000'000'000};
  std::function<int64_t()> Func() {
    return [this] { return now_ms.load(); };
  }
};

// The token store in memory; it can fail its reads.
class MemoryKeychain : public auth::Keychain {
 public:
  base::Result<std::string> Get(std::string_view account) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++gets;
    if (fail_gets) return base::Error::New("keychain: locked");
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return auth::ErrNoEntry();
    return it->second;
  }
  base::Error Set(std::string_view account, std::string_view value) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries[std::string(account)] = std::string(value);
    return {};
  }
  base::Error Delete(std::string_view account) override {
    std::lock_guard<std::mutex> lock(mu_);
    deletes.push_back(std::string(account));
    entries.erase(std::string(account));
    return {};
  }
  std::map<std::string, std::string> Entries() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries;
  }

  std::mutex mu_;
  std::map<std::string, std::string> entries;
  std::vector<std::string> deletes;
  int gets = 0;
  bool fail_gets = false;
};

class FakeConfig : public clientconfig::ConfigSource {
 public:
  clientconfig::Profile ActiveProfile() override { return profile; }
  std::string OIDCIssuer() override { return issuer; }
  bool IssuerOverridden() override { return overridden; }

  clientconfig::Profile profile{"cloud", "remote", "", "", "", {"openid", "offline_access", "profile", "email"}};
  std::string issuer;
  bool overridden = false;
};

// A debug-level logger writing JSON records into a file the test reads.
class LogFile {
 public:
  LogFile() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logger_ = std::make_shared<clientconfig::Logger>(observability::Level::kDebug, clientconfig::RecordFormat::kJSON,
                                                     fd, true);
  }
  std::shared_ptr<clientconfig::Logger> Logger() const { return logger_; }
  std::string Text() const { return base::ReadFile(path_).value_or(""); }

 private:
  testutil::TempDir dir_;
  std::string path_ = base::JoinPath(dir_.path(), "log.jsonl");
  std::shared_ptr<clientconfig::Logger> logger_;
};

}  // namespace signintest
