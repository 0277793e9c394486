// Win32 form of the Everyone rights: a new DACL built from the file's present one, written back
// with SetFileSecurityW.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/access_rights.h"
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

class WorldSid {
 public:
  WorldSid() {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid_)) sid_ = nullptr;
  }
  ~WorldSid() {
    if (sid_ != nullptr) FreeSid(sid_);
  }
  WorldSid(const WorldSid&) = delete;
  WorldSid& operator=(const WorldSid&) = delete;
  PSID Get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

class HeapBlock {
 public:
  explicit HeapBlock(SIZE_T size) : data_(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size)) {}
  ~HeapBlock() { Reset(); }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  void* Get() const { return data_; }
  void* Release() {
    void* data = data_;
    data_ = nullptr;
    return data;
  }
  void Reset() {
    if (data_ != nullptr) HeapFree(GetProcessHeap(), 0, data_);
    data_ = nullptr;
  }

 private:
  void* data_;
};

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
  PACL acl = nullptr;
  ~Impl() {
    if (acl != nullptr) HeapFree(GetProcessHeap(), 0, acl);
  }
};

EveryoneAccessDescriptor::EveryoneAccessDescriptor() = default;
EveryoneAccessDescriptor::~EveryoneAccessDescriptor() = default;

void* EveryoneAccessDescriptor::Get() const { return impl_ ? &impl_->descriptor : nullptr; }

bool EveryoneAccessDescriptor::Build(const void* current, size_t size) {
  impl_.reset();
  if (current == nullptr || size < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
  auto* present = const_cast<void*>(current);

  WorldSid everyone;
  if (everyone.Get() == nullptr) return false;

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
  HeapBlock aclBlock(aclSize);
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

  built->acl = static_cast<PACL>(aclBlock.Release());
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
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sids[4] = {};
  auto freeSids = [&] {
    for (PSID& sid : sids) {
      if (sid != nullptr) FreeSid(sid);
      sid = nullptr;
    }
  };
  DWORD aclSize = kEmptyAclSize;
  for (size_t i = 0; i < 4; ++i) {
    const Trustee& t = trustees[i];
    if (!AllocateAndInitializeSid(&nt, static_cast<BYTE>(t.subAuthorityCount), t.first, t.second, 0, 0, 0, 0, 0, 0,
                                  &sids[i])) {
      sids[i] = nullptr;
      freeSids();
      return false;
    }
    aclSize += kAllowedAceBase + GetLengthSid(sids[i]);
  }
  HeapBlock aclBlock(aclSize);
  auto* acl = static_cast<PACL>(aclBlock.Get());
  bool ok = acl != nullptr && InitializeAcl(acl, aclSize, ACL_REVISION);
  for (size_t i = 0; ok && i < 4; ++i) ok = AddAccessAllowedAce(acl, ACL_REVISION, trustees[i].rights, sids[i]) != FALSE;
  SECURITY_DESCRIPTOR absolute{};
  ok = ok && InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) &&
       SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE);
  DWORD size = 0;
  if (ok && !MakeSelfRelativeSD(&absolute, nullptr, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > 0) {
    descriptor.resize(size);
    if (!MakeSelfRelativeSD(&absolute, descriptor.data(), &size)) descriptor.clear();
  }
  freeSids();
  return !descriptor.empty();
}

void GrantEveryoneAccessToFile(const std::u16string& path) {
  DWORD needed = 0;
  // The first call only measures; it must fail for want of room, anything else ends the routine
  // (a missing file, for one).
  if (GetFileSecurityW(W(path), DACL_SECURITY_INFORMATION, nullptr, 0, &needed)) return;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return;
  HeapBlock current(needed);
  if (current.Get() == nullptr) return;
  DWORD got = 0;
  if (!GetFileSecurityW(W(path), DACL_SECURITY_INFORMATION, current.Get(), needed, &got)) return;

  EveryoneAccessDescriptor descriptor;
  if (!descriptor.Build(current.Get(), needed)) return;
  // Nothing to report: the file keeps the rights its folder gave it.
  (void)SetFileSecurityW(W(path), DACL_SECURITY_INFORMATION, descriptor.Get());
}

}  // namespace qlx::platform
