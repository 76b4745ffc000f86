#include "runtimes/file_image.h"

#include <memory>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/files.h"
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

FileImage ReadFileImage(const std::string& path) {
  // One place, so the reader never blocks on a waiter that has given up.
  auto slot = std::make_shared<base::BoundedQueue<FileImage>>(1);
  base::Go(
      [slot, path] {
        FileImage image;
        auto data = base::ReadFile(path);
        if (data.ok()) {
          image.state = FileImage::State::kRead;
          image.sha = Sha256Hex(*data);
          image.content = std::move(*data);
        } else if (data.error().Is(base::ErrNotExist())) {
          image.state = FileImage::State::kMissing;
        }
        slot->TrySend(std::move(image));
      },
      "edited-files-read");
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
