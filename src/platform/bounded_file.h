// Reading a small file that someone else may have replaced with something
// large (a huge file, a device, a FIFO): at most a given number of bytes.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace platform {

// What a file larger than asked for is: ReadFileAtMost's error wraps it.
const base::Error& ErrFileTooLarge();

// The file's bytes when it holds at most max_bytes. A missing file gives an
// error that Is(base::ErrNotExist()); a larger one "read PATH: file is
// larger than N bytes", which Is(ErrFileTooLarge()). Only regular files are read: a folder or a device
// is an error, and opening a FIFO does not wait for a writer.
base::Result<std::string> ReadFileAtMost(const std::string& path, size_t max_bytes);

}  // namespace platform
