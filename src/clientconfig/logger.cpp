/*
 * Formats log records and writes them to one file descriptor. Logger::Record builds a whole line,
 * as a JSON object through base::json::Writer or as space-separated key=value text, and
 * Logger::Log writes that line under write_mu_ so concurrent records never interleave. Attributes
 * may nest as groups, which the JSON path turns into objects and the text path flattens into
 * dotted keys. NewFromEnv chooses level, format and destination from an Env, falling back to
 * standard error when the log file cannot be opened, and Default keeps the first such logger for
 * the life of the process.
 */
#include "clientconfig/logger.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <variant>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace clientconfig {
namespace {

// Unicode blanks beyond ASCII that a reader would take for a separator.
bool IsUnicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Quoting is needed for an empty value, since "k=" would look like a missing value, and for any
// byte or code point that could be read as a separator, a control character or broken text.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // b <= ' ' covers the space and every ASCII control character, so a tab or newline in a
      // value is always quoted.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t r = 0;
    // A result of 0 is taken as an undecodable sequence; returning at once both forces quoting and
    // keeps i from never advancing. The range 0x80 to 0x9F is the C1 control block.
    size_t n = base::DecodeUtf8(s.substr(i), &r);
    if (n == 0 || (r >= 0x80 && r < 0xA0) || IsUnicodeSpace(r)) return true;
    i += n;
  }
  return false;
}

// Quoted values go through base::Quote, which adds the escapes; any other value is written as it
// is.
void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) out += base::Quote(s);
  else out += s;
}

// RFC 3339 in milliseconds: "2006-01-02T15:04:05.000+01:00".
std::string MillisecondTime(const base::Time& t) {
  std::string s = t.FormatSeconds();
  // The search starts at 'T' so that the hyphens of the date part are not taken for a zone offset.
  // For "…T15:04:05+01:00" with 42,000,000 ns, ".042" goes before '+', giving
  // "15:04:05.042+01:00".
  size_t zone = s.find_first_of("Z+-", s.find('T'));
  // Without a Z or offset the fraction is appended at the end.
  if (zone == std::string::npos) zone = s.size();
  return s.insert(zone, base::Sprintf(".%03d", t.Nanosecond() / 1000000));
}

// Groups give "" here because AppendTextAttr handles them before it calls this function.
std::string ScalarText(const Attr::Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(double f) const { return base::FormatFloat64(f); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Attr::RawJSON& raw) const { return raw.text; }
    std::string operator()(const std::vector<Attr>&) const { return ""; }
  } text;
  return std::visit(text, v);
}

// key=value pairs; a group's members as group.key=value.
void AppendTextAttr(std::string& out, const Attr& a, const std::string& prefix) {
  if (a.empty()) return;
  if (auto* group = std::get_if<std::vector<Attr>>(&a.value())) {
    // An unnamed group keeps the caller's prefix, so its members read as top-level keys; a named
    // group "req" with member id=7 gives " req.id=7", and a nested group adds one more "name."
    // each level down.
    std::string inner = a.key().empty() ? prefix : prefix + a.key() + ".";
    for (const Attr& member : *group) AppendTextAttr(out, member, inner);
    return;
  }
  // Every pair starts with a space, which separates it from "msg=..." and from the previous pair.
  out += ' ';
  AppendTextValue(out, prefix + a.key());
  out += '=';
  AppendTextValue(out, ScalarText(a.value()));
}

// Declared ahead because WriteJSONValue and WriteJSONAttr call each other for nested groups.
void WriteJSONAttr(base::json::Writer& w, const Attr& a);

void WriteJSONValue(base::json::Writer& w, const Attr::Value& v) {
  if (auto* group = std::get_if<std::vector<Attr>>(&v)) {
    w.BeginObject();
    for (const Attr& member : *group) WriteJSONAttr(w, member);
    w.EndObject();
  } else if (std::holds_alternative<std::monostate>(v)) {
    w.Null();
  } else if (auto* s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    w.Int(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    w.Uint(*u);
  } else if (auto* b = std::get_if<bool>(&v)) {
    w.Bool(*b);
  } else if (auto* f = std::get_if<double>(&v)) {
    // NaN is the only value unequal to itself, and an infinity minus itself is NaN, which is not
    // 0; both go out as strings so the record stays valid JSON.
    if (*f != *f || *f - *f != 0) w.String(base::FormatFloat64(*f));  // NaN and infinities are no JSON numbers
    else w.Float64(*f);
  } else if (auto* raw = std::get_if<Attr::RawJSON>(&v)) {
    // Raw JSON is embedded unchanged only when it parses; otherwise it is written as a string, so
    // one bad value cannot corrupt the record.
    if (base::json::Parse(raw->text).ok()) w.Raw(raw->text);
    else w.String(raw->text);
  }
}

void WriteJSONAttr(base::json::Writer& w, const Attr& a) {
  if (a.empty()) return;
  // A named group becomes a nested object through WriteJSONValue; an empty key merges its members
  // into the enclosing object.
  if (auto* group = std::get_if<std::vector<Attr>>(&a.value()); group && a.key().empty()) {
    for (const Attr& member : *group) WriteJSONAttr(w, member);  // an unnamed group is inlined
    return;
  }
  w.Key(a.key());
  WriteJSONValue(w, a.value());
}

// write may accept only part of the data, so the loop resumes after the bytes written; EINTR is
// retried and any other error drops the rest of the record.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logger::Logger(Level level, RecordFormat format, int fd, bool owns_fd)
    : level_(level), format_(format), fd_(fd), owns_fd_(owns_fd) {}

Logger::~Logger() {
  // A descriptor passed with owns_fd false, such as standard error, is left open.
  if (owns_fd_) ::close(fd_);
}

std::string Logger::Record(const base::Time& t, Level level, std::string_view msg,
                           const std::vector<Attr>& attrs) const {
  if (format_ == RecordFormat::kJSON) {
    base::json::Writer w;
    w.BeginObject();
    w.Key("time");
    w.String(t.Local().Format());
    w.Key("level");
    w.String(observability::LevelName(level));
    w.Key("msg");
    w.String(msg);
    for (const Attr& a : attrs) WriteJSONAttr(w, a);
    w.EndObject();
    // The newline keeps one record per line in both formats.
    return w.Take() + "\n";
  }
  // time and level never need quoting, so they are written bare; only msg and the attributes pass
  // through AppendTextValue.
  std::string line = "time=" + MillisecondTime(t.Local()) + " level=" + std::string(observability::LevelName(level));
  line += " msg=";
  AppendTextValue(line, msg);
  for (const Attr& a : attrs) AppendTextAttr(line, a, "");
  return line + "\n";
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  // The record is built before the lock is taken, so formatting by concurrent callers runs in
  // parallel and only the write is serialized.
  std::string line = Record(base::Time::Now(), level, msg, attrs);
  std::lock_guard<std::mutex> lock(write_mu_);
  WriteAll(fd_, line);
}

std::shared_ptr<Logger> NewFromEnv(const Env& env, int stderr_fd) {
  Level level = observability::ParseLevel(env.LogLevel());
  RecordFormat format = env.LogFormat() == "json" ? RecordFormat::kJSON : RecordFormat::kText;
  // A path of blanks counts as unset and sends records to stderr_fd.
  std::string path(base::TrimSpace(env.LogFile()));
  if (path.empty()) return std::make_shared<Logger>(level, format, stderr_fd, false);
  // O_APPEND puts every write at the end of the file, O_CLOEXEC keeps the descriptor from child
  // processes, and mode 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::Error err = base::ErrnoError("open", path, errno);
    WriteAll(stderr_fd, base::Sprintf("log: cannot open %s: %v; falling back to stderr\n", path, err));
    return std::make_shared<Logger>(level, format, stderr_fd, false);
  }
  return std::make_shared<Logger>(level, format, fd, true);
}

std::shared_ptr<Logger> Default() {
  // A function-local static is initialized once even under concurrent first calls, and the logger
  // lives until the process exits.
  static const std::shared_ptr<Logger> logger = NewFromEnv(NewEnv());
  return logger;
}

}  // namespace clientconfig
