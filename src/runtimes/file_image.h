// A time-limited read of a file's whole content with its SHA-256: what the
// edited-files tracker takes as a file's image before and after a tool ran.
// A read that hangs (a FIFO, a stalled network mount) must not hold up the
// run, so each read runs on a task of its own and is waited for at most
// kImageReadLimit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace runtimes {

constexpr std::chrono::seconds kImageReadLimit{1};

struct FileImage {
  enum class State { kRead, kMissing, kFailed };
  State state = State::kFailed;
  std::string content;  // set when kRead
  std::string sha;      // lower-case hex, 64 digits, set when kRead
};

// Reads path within kImageReadLimit; a read that takes longer logs a line
// and reports kFailed (its late result is dropped). Only regular files are
// read: a FIFO, a device or a folder named as a write target reports kFailed
// (reading /dev/zero or a FIFO would never end).
FileImage ReadFileImage(const std::string& path);

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// The image as optional content and SHA: a file that is missing or could
// not be read gives neither.
struct ImagePair {
  std::optional<std::string> content;
  std::optional<std::string> sha;
};
ImagePair ReadBeforeContent(const std::string& path);

namespace file_image_internal {
// The read that ReadFileImage runs on its own task; tests replace it to
// make a read slow. Returns the previous reader.
using Reader = FileImage (*)(const std::string& path);
Reader SetReaderForTest(Reader reader);
FileImage ReadRegularFile(const std::string& path);
}  // namespace file_image_internal

}  // namespace runtimes
