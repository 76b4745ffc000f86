/*
 * Writes one JSON line per routing decision to an append-only file, which is rotated by size.
 * EncodeEntry validates the two numbers and builds the object by hand in a fixed key order. Append
 * encodes first; then, under the mutex, it checks the size, rotates, opens with O_APPEND and
 * writes the line in one call. HashText gives the short digest stored in place of texts.
 */
#include "classifier/eval_log.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace classifier {

namespace {

constexpr mode_t kEvalLogMode = 0644;

base::Result<std::string> Number(float f, std::string_view key) {
  // JSON has no literal for NaN or infinity, so such a score is refused instead of writing an
  // unparsable line.
  if (!std::isfinite(f)) return base::Errorf("eval log: %s is not a finite number", key);
  return base::FormatFloat32(f);
}

void AppendField(std::string& out, std::string_view key, std::string_view raw_value) {
  // Only the opening brace is present before the first field, so that field gets no comma and
  // every later one does.
  if (out.size() > 1) out += ',';
  base::json::AppendQuoted(out, key, false);
  out += ':';
  out += raw_value;
}

std::string Quoted(std::string_view s) {
  std::string out;
  base::json::AppendQuoted(out, s, false);
  return out;
}

}  // namespace

base::Result<std::string> EncodeEntry(const Entry& e) {
  auto cosine = Number(e.Cosine, "cosine");
  if (!cosine.ok()) return cosine.error();
  auto threshold = Number(e.Threshold, "threshold");
  if (!threshold.ok()) return threshold.error();
  std::string out = "{";
  AppendField(out, "ts", Quoted(e.TS.Format()));
  AppendField(out, "profile_text_hash", Quoted(e.ProfileTextHash));
  AppendField(out, "msg_text_hash", Quoted(e.MsgTextHash));
  AppendField(out, "cosine", *cosine);
  AppendField(out, "threshold", *threshold);
  AppendField(out, "decision", Quoted(e.Decision));
  AppendField(out, "reason", Quoted(e.Reason));
  out += '}';
  return out;
}

base::Error EvalLog::Append(base::Time ts, const std::string& profile_text_hash, const std::string& msg_text_hash,
                            float cosine, float threshold, const std::string& decision, const std::string& reason) {
  // Encoding happens before the lock and the file, so a rejected number leaves the log untouched.
  auto line = EncodeEntry({ts, profile_text_hash, msg_text_hash, cosine, threshold, decision, reason});
  if (!line.ok()) return line.error();
  std::string data = std::move(*line);
  data += '\n';

  std::lock_guard<std::mutex> lock(mu_);
  struct stat st {};
  // The size is read before opening; once it reaches the limit, rename moves the file to .1,
  // replacing any older .1, and the open below creates a new file.
  if (::stat(path_.c_str(), &st) == 0 && st.st_size >= kEvalLogRotateBytes) {
    // Best effort: a failed rotation must not cost the line.
    (void)std::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kEvalLogMode);
  if (fd < 0) return base::ErrnoError("open", path_, errno);
  // One write, so lines of this and other processes stay whole.
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  // errno is saved before close, which may overwrite it.
  int write_errno = errno;
  ::close(fd);
  if (n < 0) return base::ErrnoError("write", path_, write_errno);
  if (static_cast<size_t>(n) != data.size()) return base::Errorf("write %s: short write", path_);
  return {};
}

std::shared_ptr<EvalLog> NewEvalLog(std::string path) { return std::make_shared<EvalLog>(std::move(path)); }

std::string HashText(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Keeps 8 of the 32 digest bytes, giving 16 hex characters.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace classifier
