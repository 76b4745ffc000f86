#include "runtimes/file_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/sync.h"
#include "runtimes/log.h"

namespace runtimes {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace file_image_internal {

FileImage ReadRegularFile(const std::string& path) {
  FileImage image;
  // Non-blocking open: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) image.state = FileImage::State::kMissing;
    return image;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return image;
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return image;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  image.state = FileImage::State::kRead;
  image.sha = Sha256Hex(data);
  image.content = std::move(data);
  return image;
}

namespace {
std::atomic<Reader> g_reader{&ReadRegularFile};
}  // namespace

Reader SetReaderForTest(Reader reader) { return g_reader.exchange(reader ? reader : &ReadRegularFile); }

}  // namespace file_image_internal

FileImage ReadFileImage(const std::string& path) {
  // One place, so the reader never blocks on a waiter that has given up.
  auto slot = std::make_shared<base::BoundedQueue<FileImage>>(1);
  file_image_internal::Reader reader = file_image_internal::g_reader.load();
  // A read stuck in a hung file system cannot be joined, so this one thread
  // is let go; it owns all it touches (the path, the slot's share, a plain
  // function), so it cannot outlive anything it uses.
  try {
    std::thread([slot, path, reader] { slot->TrySend(reader(path)); }).detach();  // owns everything it touches
  } catch (const std::system_error&) {
    return {};  // no thread: recorded without a before-image, as after a slow read
  }
  if (auto image = slot->ReceiveFor(kImageReadLimit)) return std::move(*image);
  LogLine(base::Sprintf("corund: edited_files: read of %s exceeded %s — recording with nil before_content", path,
                        base::FormatDuration(kImageReadLimit)));
  slot->Close();  // the late result is dropped
  return {};
}

ImagePair ReadBeforeContent(const std::string& path) {
  FileImage image = ReadFileImage(path);
  if (image.state != FileImage::State::kRead) return {};
  return {std::move(image.content), std::move(image.sha)};
}

}  // namespace runtimes
