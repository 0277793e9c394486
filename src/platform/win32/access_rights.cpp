// Win32 form of the Everyone rights: a new DACL built from the file's present one, written back
// with SetFileSecurityW.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/access_rights.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"

namespace qlx::platform {

namespace {

constexpr DWORD kModifyRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
constexpr SECURITY_DESCRIPTOR_CONTROL kAutoInheritBits = SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED;
// An access-allowed entry is its header and mask followed by the SID, which starts in its last
// DWORD: its size is that of the structure less the DWORD, plus the SID's length.
constexpr DWORD kAllowedAceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
constexpr DWORD kEmptyAclSize = sizeof(ACL);

using SetControlFunction = BOOL(WINAPI*)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL,
                                         SECURITY_DESCRIPTOR_CONTROL);

// Looked up at run time: the function is absent from the oldest systems, which then get the new
// DACL without its inheritance state.
SetControlFunction LookUpSetControl() {
  HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
  if (advapi == nullptr) return nullptr;
  return reinterpret_cast<SetControlFunction>(
      reinterpret_cast<void*>(GetProcAddress(advapi, "SetSecurityDescriptorControl")));
}

// A well-known SID of one or two subauthorities; none when it cannot be made.
win32::UniqueSid MakeSid(SID_IDENTIFIER_AUTHORITY authority, DWORD subAuthorityCount, DWORD first, DWORD second) {
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&authority, static_cast<BYTE>(subAuthorityCount), first, second, 0, 0, 0, 0, 0, 0,
                                &sid)) {
    return win32::UniqueSid();
  }
  return win32::UniqueSid(sid);
}

// Zeroed memory of the process heap, freed when its owner goes.
win32::UniqueHeapMemory HeapBlock(SIZE_T size) {
  return win32::UniqueHeapMemory(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
}

// Whether an entry names Everyone. The SID follows the header and the mask; it is compared only
// when it lies wholly inside the entry, so that an entry of another layout is never over-read.
bool NamesEveryone(const ACE_HEADER* ace, PSID everyone) {
  const DWORD sidOffset = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
  if (ace->AceSize < sidOffset + GetLengthSid(everyone)) return false;
  const auto* bytes = reinterpret_cast<const BYTE*>(ace);
  PSID sid = const_cast<BYTE*>(bytes + sidOffset);
  if (!IsValidSid(sid) || sidOffset + GetLengthSid(sid) > ace->AceSize) return false;
  return EqualSid(sid, everyone) != FALSE;
}

}  // namespace

struct EveryoneAccessDescriptor::Impl {
  SECURITY_DESCRIPTOR descriptor{};
  win32::UniqueHeapMemory acl;
};

EveryoneAccessDescriptor::EveryoneAccessDescriptor() = default;
EveryoneAccessDescriptor::~EveryoneAccessDescriptor() = default;

void* EveryoneAccessDescriptor::Get() const { return impl_ ? &impl_->descriptor : nullptr; }

bool EveryoneAccessDescriptor::Build(const void* current, size_t size) {
  impl_.reset();
  if (current == nullptr || size < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
  auto* present = const_cast<void*>(current);

  const win32::UniqueSid everyone = MakeSid(SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0);
  if (!everyone.Valid()) return false;

  auto built = std::make_unique<Impl>();
  if (!InitializeSecurityDescriptor(&built->descriptor, SECURITY_DESCRIPTOR_REVISION)) return false;

  BOOL daclPresent = FALSE;
  BOOL daclDefaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(present, &daclPresent, &dacl, &daclDefaulted)) return false;
  if (dacl == nullptr) daclPresent = FALSE;  // a NULL DACL is treated as none at all

  ACL_SIZE_INFORMATION info{};
  info.AceCount = 0;
  info.AclBytesInUse = kEmptyAclSize;
  info.AclBytesFree = 0;
  if (daclPresent && !GetAclInformation(dacl, &info, sizeof(info), AclSizeInformation)) return false;

  const DWORD aclSize = info.AclBytesInUse + GetLengthSid(everyone.Get()) + kAllowedAceBase;
  win32::UniqueHeapMemory aclBlock = HeapBlock(aclSize);
  if (aclBlock.Get() == nullptr) return false;
  auto* acl = static_cast<PACL>(aclBlock.Get());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return false;

  const DWORD count = daclPresent ? info.AceCount : 0;
  DWORD index = 0;
  for (; index < count; ++index) {
    void* ace = nullptr;
    if (!GetAce(dacl, index, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERITED_ACE) != 0) break;
    if (NamesEveryone(header, everyone.Get())) continue;
    if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace, header->AceSize)) return false;
  }
  if (!AddAccessAllowedAce(acl, ACL_REVISION, kModifyRights, everyone.Get())) return false;
  // The inherited tail belongs to the parent's rules: copied as it is, an Everyone entry included.
  for (; index < count; ++index) {
    void* ace = nullptr;
    if (!GetAce(dacl, index, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (!AddAce(acl, ACL_REVISION, MAXDWORD, ace, header->AceSize)) return false;
  }

  if (!SetSecurityDescriptorDacl(&built->descriptor, TRUE, acl, FALSE)) return false;

  const SetControlFunction setControl = LookUpSetControl();
  if (setControl != nullptr) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(present, &control, &revision)) return false;
    if ((control & SE_DACL_AUTO_INHERITED) != 0) {
      if (!setControl(&built->descriptor, kAutoInheritBits, kAutoInheritBits)) return false;
    } else if ((control & SE_DACL_PROTECTED) != 0) {
      if (!setControl(&built->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return false;
    }
  }

  built->acl.Reset(aclBlock.Release());
  impl_ = std::move(built);
  return true;
}

bool BuildServiceSecurityDescriptor(std::vector<uint8_t>& descriptor) {
  static_assert(kServiceUserRights == (SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_START),
                "the users' rights on the service");
  descriptor.clear();
  struct Trustee {
    DWORD subAuthorityCount;
    DWORD first;
    DWORD second;
    DWORD rights;
  };
  const Trustee trustees[] = {
      {1, SECURITY_LOCAL_SYSTEM_RID, 0, SERVICE_ALL_ACCESS},
      {2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, SERVICE_ALL_ACCESS},
      {1, SECURITY_INTERACTIVE_RID, 0, kServiceUserRights},
      {1, SECURITY_AUTHENTICATED_USER_RID, 0, kServiceUserRights},
  };
  win32::UniqueSid sids[4];
  DWORD aclSize = kEmptyAclSize;
  for (size_t i = 0; i < 4; ++i) {
    const Trustee& t = trustees[i];
    sids[i] = MakeSid(SECURITY_NT_AUTHORITY, t.subAuthorityCount, t.first, t.second);
    if (!sids[i].Valid()) return false;
    aclSize += kAllowedAceBase + GetLengthSid(sids[i].Get());
  }
  const win32::UniqueHeapMemory aclBlock = HeapBlock(aclSize);
  auto* acl = static_cast<PACL>(aclBlock.Get());
  bool ok = acl != nullptr && InitializeAcl(acl, aclSize, ACL_REVISION);
  for (size_t i = 0; ok && i < 4; ++i) ok = AddAccessAllowedAce(acl, ACL_REVISION, trustees[i].rights, sids[i].Get()) != FALSE;
  SECURITY_DESCRIPTOR absolute{};
  ok = ok && InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) &&
       SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE);
  DWORD size = 0;
  if (ok && !MakeSelfRelativeSD(&absolute, nullptr, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    descriptor.resize(size);
    if (!MakeSelfRelativeSD(&absolute, descriptor.data(), &size)) descriptor.clear();
  }
  return !descriptor.empty();
}

void GrantEveryoneAccessToFile(const std::u16string& path) {
  DWORD needed = 0;
  // The first call only measures; it must fail for want of room, anything else ends the routine
  // (a missing file, for one).
  if (GetFileSecurityW(W(path), DACL_SECURITY_INFORMATION, nullptr, 0, &needed)) return;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return;
  const win32::UniqueHeapMemory current = HeapBlock(needed);
  if (current.Get() == nullptr) return;
  DWORD got = 0;
  if (!GetFileSecurityW(W(path), DACL_SECURITY_INFORMATION, current.Get(), needed, &got)) return;

  EveryoneAccessDescriptor descriptor;
  if (!descriptor.Build(current.Get(), needed)) return;
  // Nothing to report: the file keeps the rights its folder gave it.
  (void)SetFileSecurityW(W(path), DACL_SECURITY_INFORMATION, descriptor.Get());
}

}  // namespace qlx::platform
