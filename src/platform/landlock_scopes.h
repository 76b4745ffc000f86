// Landlock's scopes (Linux 6.12 and later): a process that restricts itself
// with them can no longer connect to an abstract Unix socket, or signal a
// process, made outside its domain; what it starts inherits the domain. The
// confinement uses them since the X server and a session bus also listen on
// abstract sockets, which no mount namespace hides.
#pragma once

#include <string>

namespace platform {

// The Landlock ABI the running kernel offers; 0 without Landlock.
int LandlockAbi();

// Whether that ABI holds the scopes.
bool LandlockOffersScopes(int abi);

// What stays open, in a user's words, for a confined program on a kernel
// with this ABI; empty when the scopes hold.
std::string ScopesLeaveOpen(int abi);
// The same where the kernel offers the scopes but refused them (why).
std::string ScopesRefused(const std::string& why);

namespace internal {

// Sets no_new_privs and restricts the calling process with the scopes, no
// file system or network rights handled. Raw system calls only, so that a
// forked child may call it before exec. 0, or the errno of the failure.
int RestrictToScopes();

}  // namespace internal
}  // namespace platform
