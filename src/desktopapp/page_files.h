// The page's files, embedded in the program: the build of frontend/, by
// path ("/index.html", "/assets/..."), in a source the build generates
// (embed_page.cmake).
#pragma once

#include <map>
#include <string>

#include "desktopapp/page_shell.h"

namespace desktopapp {

std::map<std::string, PageFile> PageFiles();

}  // namespace desktopapp
