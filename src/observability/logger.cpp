/*
 * Formats each record as one JSON line: time, level and msg first, then fixed attributes, then the
 * call's attributes. Every attribute passes through the same redaction, cut and skip rules. Lines
 * are written whole to the shared sinks under one mutex, and loggers made by With share that
 * mutex, the sinks and the redact list with their parent.
 */
#include "observability/logger.h"

#include <cerrno>
#include <cmath>
#include <unistd.h>

#include "base/json.h"
#include "base/time.h"
#include "observability/redact.h"

namespace observability {
namespace {

// Declared ahead because ValueWriter recurses into groups through it.
void WriteAttr(base::json::Writer& w, const Attr& a, const std::vector<std::string>& redact);

// Text values longer than this are cut, with their length said, so that a
// value an outsider sent (a host's run id, an agent's output) cannot make a
// log line of many megabytes.
constexpr size_t kMaxTextValue = 8 << 10;

struct ValueWriter {
  base::json::Writer& w;
  const std::vector<std::string>& redact;
  void operator()(std::monostate) const { w.Null(); }
  void operator()(const std::string& s) const {
    // A text longer than 8 KiB is cut. A 10,000-byte value becomes its first 8,192 bytes followed
    // by "… (cut; 10000 bytes)".
    if (s.size() <= kMaxTextValue) return w.String(s);
    w.String(s.substr(0, kMaxTextValue) + "… (cut; " + std::to_string(s.size()) + " bytes)");
  }
  void operator()(int64_t v) const { w.Int(v); }
  void operator()(uint64_t v) const { w.Uint(v); }
  void operator()(bool v) const { w.Bool(v); }
  void operator()(double v) const {
    // JSON has no NaN or infinity literals, so these are written as strings to keep the line
    // parseable.
    if (std::isnan(v)) w.String("NaN");
    else if (std::isinf(v)) w.String(v > 0 ? "+Inf" : "-Inf");
    else w.Float64(v);
  }
  // Written unchanged; Attr::JSON only builds a RawJSON from text that parsed.
  void operator()(const Attr::RawJSON& raw) const { w.Raw(raw.text); }
  void operator()(const std::vector<Attr>& group) const {
    w.BeginObject();
    for (const auto& a : group) WriteAttr(w, a, redact);
    w.EndObject();
  }
};

bool IsEmptyGroup(const Attr& a) {
  auto* g = std::get_if<std::vector<Attr>>(&a.value());
  return g && g->empty();
}

void WriteAttr(base::json::Writer& w, const Attr& a, const std::vector<std::string>& redact) {
  // Empty attributes and empty groups add nothing. An empty group's key is never emitted either.
  if (a.empty() || IsEmptyGroup(a)) return;
  // A matching key replaces the whole value, including a group and everything inside it.
  if (ShouldRedact(a.key(), redact)) {
    w.Key(a.key());
    w.String(kRedacted);
    return;
  }
  if (auto* g = std::get_if<std::vector<Attr>>(&a.value()); g && a.key().empty()) {
    for (const auto& inner : *g) WriteAttr(w, inner, redact);  // an unnamed group is inlined
    return;
  }
  w.Key(a.key());
  std::visit(ValueWriter{w, redact}, a.value());
}

}  // namespace

Sink FdSink(int fd) {
  return [fd](std::string_view line) {
    while (!line.empty()) {
      // Short writes are resumed from where they stopped, and EINTR is retried. Any other error
      // drops the rest of this line.
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log output
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

Logger::Logger(Options opts)
    : level_(opts.level),
      redact_(std::make_shared<const std::vector<std::string>>(std::move(opts.redact_words))),
      out_(std::make_shared<Output>()),
      fixed_(std::move(opts.fixed)) {
  out_->sinks = std::move(opts.sinks);
}

Logger::Logger(const Logger& parent, std::vector<Attr> more)
    : level_(parent.level_), redact_(parent.redact_), out_(parent.out_), fixed_(parent.fixed_) {
  for (auto& a : more) fixed_.push_back(std::move(a));
}

std::shared_ptr<Logger> Logger::With(std::vector<Attr> attrs) const {
  // Uses new because this constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Logger>(new Logger(*this, std::move(attrs)));
}

std::string Logger::Format(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  base::json::Writer w;
  w.BeginObject();
  // time, level and msg go through WriteAttr too, so the redact list and the text cut apply to
  // them as well.
  WriteAttr(w, Attr("time", base::Time::Now().Local().Format()), *redact_);
  WriteAttr(w, Attr("level", LevelName(level)), *redact_);
  WriteAttr(w, Attr("msg", msg), *redact_);
  for (const auto& a : fixed_) WriteAttr(w, a, *redact_);
  for (const auto& a : attrs) WriteAttr(w, a, *redact_);
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  // The level is checked before formatting, so filtered records cost no JSON work.
  if (!Enabled(level)) return;
  std::string line = Format(level, msg, attrs);
  // Formatting happens outside the lock. The lock only keeps one record's line from interleaving
  // with another across the sinks.
  std::lock_guard<std::mutex> lock(out_->mu);
  for (const auto& sink : out_->sinks) sink(line);
}

size_t Logger::WritePlain(std::string_view bytes) const {
  std::string_view text = bytes;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Logging at the logger's own minimum level always passes Enabled.
  if (!text.empty()) Log(level_, text);
  // Returns the original length, including the stripped newlines and an empty or skipped line.
  return bytes.size();
}

}  // namespace observability
