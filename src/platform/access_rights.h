// Access rights of the property files: every account of the machine may read, change, delete and
// replace a file that the library created, without the rights to change its access list or owner.
//
// Windows: an explicit access-allowed entry for Everyone (S-1-1-0) with the modify rights
// (FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE) in the file's DACL. The
// new DACL holds, in this order: the file's explicit entries that precede its first inherited
// entry, without any entry for Everyone; the new Everyone entry; every entry from the first
// inherited one on, unchanged. The DACL's auto-inherited or protected state is carried over.
// POSIX: the group of the file's folder, read and write for that group and read for others;
// write access for others is taken away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qlx::platform {

// The system's own operation behind FileSystemOps::grantEveryoneAccess (call that one, so that
// tests can watch and replace it). Every failure, a missing file included, ends it silently.
void GrantEveryoneAccessToFile(const std::u16string& path);

#ifndef _WIN32
// The local socket at `socketPath` gets the rights of the property files: the group of `folder`
// (the data folder), read and write for the owner and that group, nothing for others; so exactly
// the accounts that may change the files may ask the service to change them. Every failure ends
// it silently (an account outside that group cannot give it; the socket then stays the owner's).
// (Windows: the pipe's access list is set when its instances are made.)
void ShareSocketWithFolderGroup(const std::u16string& socketPath, const std::u16string& folder);
#endif

#ifdef _WIN32
// The security descriptor that GrantEveryoneAccessToFile writes, built in memory from the file's
// present one. Kept apart from the file so that the list logic can be checked on descriptors
// that a test builds (file systems that do not keep DACLs cannot show it).
class EveryoneAccessDescriptor {
 public:
  EveryoneAccessDescriptor();
  ~EveryoneAccessDescriptor();
  EveryoneAccessDescriptor(const EveryoneAccessDescriptor&) = delete;
  EveryoneAccessDescriptor& operator=(const EveryoneAccessDescriptor&) = delete;

  // `current`: a self-relative security descriptor holding at least the DACL information, as
  // GetFileSecurityW returns it (`size` bytes). false when any step fails; then Get() is nullptr.
  bool Build(const void* current, size_t size);
  // The new descriptor (a PSECURITY_DESCRIPTOR, absolute form, revision 1) holding only the new
  // DACL and its control bits; owned by this object. nullptr before a successful Build.
  void* Get() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The access list of the service's registration, which `qlxd install` sets: local system
// (S-1-5-18) and the Administrators (S-1-5-32-544) keep full control (SERVICE_ALL_ACCESS); the
// interactive users (S-1-5-4) and the authenticated users (S-1-5-11) may query the service's
// configuration and state and start it (kServiceUserRights), nothing more: not stop, change,
// delete it or read its access list. Four access-allowed entries in that order, no inheritance
// flags. The descriptor is self-relative and holds the DACL only (owner and group stay the
// manager's). false, with `descriptor` empty, when a step fails.
constexpr uint32_t kServiceUserRights = 0x0001 /* SERVICE_QUERY_CONFIG */ | 0x0004 /* SERVICE_QUERY_STATUS */ |
                                        0x0080 /* SERVICE_INTERROGATE */ | 0x0010 /* SERVICE_START */;
bool BuildServiceSecurityDescriptor(std::vector<uint8_t>& descriptor);
#endif

}  // namespace qlx::platform
