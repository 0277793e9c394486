// The rights that a new property file gets: on Windows the new DACL built from descriptors made
// here with the security API (the file systems under test do not keep DACLs), on POSIX the mode.
#include "platform/access_rights.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/test_support.h"

#include "support/os_headers.h"

namespace qlx {
namespace {

using test::PathU16;
using test::TempFolder;

// Granting access must not create the file as a side effect.
TEST(AccessRightsTest, MissingFileIsLeftAlone) {
  TempFolder temp;
  const auto path = temp.Path() / "absent.properties";
  platform::GrantEveryoneAccessToFile(PathU16(path));
  EXPECT_FALSE(test::Exists(path));
}

#ifdef _WIN32

// The mask expected for the new Everyone entry: read, write, execute and delete, but not the
// rights to change the permissions or the owner.
constexpr DWORD kModify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
constexpr DWORD kRead = FILE_GENERIC_READ;

// Owns one allocated SID. Copying is disabled because two owners would free the same pointer
// twice.
class Sid {
 public:
  // count tells how many of the rids belong to the SID: Everyone uses one, while Users and Admins
  // use two. A constructor cannot return an error, so a failed allocation is recorded as a test
  // failure.
  Sid(SID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD rid0, DWORD rid1 = 0) {
    EXPECT_TRUE(AllocateAndInitializeSid(&authority, count, rid0, rid1, 0, 0, 0, 0, 0, 0, &sid_));
  }
  ~Sid() { FreeSid(sid_); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID Get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

// The accounts the tests use, allocated once per test; entries refer to them by the names that
// Name returns.
struct Trustees {
  Sid everyone{SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID};
  Sid users{SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS};
  Sid admins{SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
  Sid system{SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID};

  // EqualSid compares contents, so this also recognises a SID copied into an ACL. An unknown one
  // becomes "?", which then shows up as a mismatch in the compared lists.
  std::string Name(PSID sid) const {
    if (EqualSid(sid, everyone.Get())) return "Everyone";
    if (EqualSid(sid, users.Get())) return "Users";
    if (EqualSid(sid, admins.Get())) return "Admins";
    if (EqualSid(sid, system.Get())) return "System";
    return "?";
  }
};

// One access entry in plain form, used both to build the input list and to state the expected one.
struct Entry {
  enum Kind { kAllow, kDeny } kind;
  std::string trustee;
  DWORD mask;
  bool inherited;
};

// Turns an entry into text so that a failed comparison prints readable lists. An inherited allow
// entry for Users with kRead gives "allow Users 00120089 inherited".
std::string Describe(const Entry& e) {
  char mask[16];
  snprintf(mask, sizeof(mask), "%08lx", static_cast<unsigned long>(e.mask));
  return std::string(e.kind == Entry::kAllow ? "allow " : "deny ") + e.trustee + " " + mask +
         (e.inherited ? " inherited" : "");
}

// A self-relative descriptor as GetFileSecurityW returns it. `entries` nullptr: no DACL at all.
std::vector<BYTE> MakeDescriptor(const Trustees& t, const std::vector<Entry>* entries,
                                 SECURITY_DESCRIPTOR_CONTROL control = 0, bool nullDacl = false) {
  SECURITY_DESCRIPTOR sd;
  EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  std::vector<BYTE> aclBytes(1024);
  auto* acl = reinterpret_cast<PACL>(aclBytes.data());
  // A non-null but empty vector still produces a DACL, one with no entries. That is a different
  // input from having no DACL, and from the null DACL set below.
  if (entries != nullptr) {
    EXPECT_TRUE(InitializeAcl(acl, static_cast<DWORD>(aclBytes.size()), ACL_REVISION));
    for (const Entry& e : *entries) {
      // A name other than the first three falls through to System, so a new trustee needs a branch
      // here as well as in Name.
      PSID sid = e.trustee == "Everyone" ? t.everyone.Get()
                 : e.trustee == "Users"  ? t.users.Get()
                 : e.trustee == "Admins" ? t.admins.Get()
                                         : t.system.Get();
      const DWORD flags = e.inherited ? INHERITED_ACE : 0;
      if (e.kind == Entry::kAllow) {
        EXPECT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION, flags, e.mask, sid));
      } else {
        EXPECT_TRUE(AddAccessDeniedAceEx(acl, ACL_REVISION, flags, e.mask, sid));
      }
    }
    EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  } else if (nullDacl) {
    EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  }
  if (control != 0) {
    // The same value serves as mask and as new bits, so the given bits are switched on and the
    // others stay as they were.
    EXPECT_TRUE(SetSecurityDescriptorControl(&sd, control, control));
  }
  DWORD size = 0;
  // The first call is expected to fail: without a buffer it only reports the size needed. The
  // second one copies the ACL and its SIDs into the result, which therefore does not depend on the
  // local aclBytes.
  EXPECT_FALSE(MakeSelfRelativeSD(&sd, nullptr, &size));
  std::vector<BYTE> relative(size);
  EXPECT_TRUE(MakeSelfRelativeSD(&sd, relative.data(), &size));
  return relative;
}

// Lists the entries in ACL order, since order is part of what the tests check. A null ACL gives an
// empty list, just like an ACL without entries.
std::vector<std::string> DaclOf(const Trustees& t, PSECURITY_DESCRIPTOR sd) {
  // Both flags start at the opposite of the expected value, so the checks below cannot pass unless
  // the call fills them in.
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  PACL acl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  std::vector<std::string> out;
  if (acl == nullptr) return out;
  EXPECT_EQ(acl->AclRevision, ACL_REVISION);
  ACL_SIZE_INFORMATION info{};
  EXPECT_TRUE(GetAclInformation(acl, &info, sizeof(info), AclSizeInformation));
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* raw = nullptr;
    EXPECT_TRUE(GetAce(acl, i, &raw));
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(raw);  // same layout as denied
    // Inherited is the one flag that Entry can represent; any other would be lost in the text, so
    // it is checked here.
    EXPECT_EQ(header->AceFlags & ~INHERITED_ACE, 0);
    Entry e{header->AceType == ACCESS_ALLOWED_ACE_TYPE ? Entry::kAllow : Entry::kDeny,
            t.Name(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask, (header->AceFlags & INHERITED_ACE) != 0};
    out.push_back(Describe(e));
  }
  return out;
}

SECURITY_DESCRIPTOR_CONTROL ControlOf(PSECURITY_DESCRIPTOR sd) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  EXPECT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_EQ(revision, static_cast<DWORD>(SECURITY_DESCRIPTOR_REVISION));
  return control;
}

// One input list and the list expected from it. When hasDacl is false the descriptor is made
// without a DACL and before is not used.
struct DaclCase {
  const char* name;
  bool hasDacl;
  std::vector<Entry> before;
  std::vector<Entry> after;
};

// The cases pin down one rule: explicit Everyone entries are removed, and the new one goes in
// front of the first inherited entry, or at the end if there is none. In the third case the
// explicit deny goes, Admins stays first, the new entry follows, and the inherited Everyone entry
// and the explicit Users entry behind it keep their places.
TEST(EveryoneAccessDescriptorTest, BuildsTheListInItsOrder) {
  const Trustees t;
  const Entry everyoneModify{Entry::kAllow, "Everyone", kModify, false};
  const std::vector<DaclCase> cases = {
      {"only inherited entries",
       true,
       {{Entry::kAllow, "System", FILE_ALL_ACCESS, true}, {Entry::kAllow, "Admins", FILE_ALL_ACCESS, true}},
       {everyoneModify,
        {Entry::kAllow, "System", FILE_ALL_ACCESS, true},
        {Entry::kAllow, "Admins", FILE_ALL_ACCESS, true}}},
      {"explicit Users and Everyone-read before inherited",
       true,
       {{Entry::kAllow, "Users", kRead, false},
        {Entry::kAllow, "Everyone", kRead, false},
        {Entry::kAllow, "System", FILE_ALL_ACCESS, true}},
       {{Entry::kAllow, "Users", kRead, false}, everyoneModify, {Entry::kAllow, "System", FILE_ALL_ACCESS, true}}},
      {"explicit Everyone entries of any type go, inherited ones and the tail stay as they are",
       true,
       {{Entry::kDeny, "Everyone", DELETE, false},
        {Entry::kAllow, "Admins", FILE_ALL_ACCESS, false},
        {Entry::kAllow, "Everyone", kRead, true},
        {Entry::kAllow, "Users", kRead, false}},
       {{Entry::kAllow, "Admins", FILE_ALL_ACCESS, false},
        everyoneModify,
        {Entry::kAllow, "Everyone", kRead, true},
        {Entry::kAllow, "Users", kRead, false}}},
      {"empty list", true, {}, {everyoneModify}},
      {"no list at all", false, {}, {everyoneModify}},
  };
  for (const DaclCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BYTE> before = MakeDescriptor(t, c.hasDacl ? &c.before : nullptr);
    platform::EveryoneAccessDescriptor built;
    // Asserted rather than expected, because the checks below read the descriptor that a
    // successful Build leaves behind.
    ASSERT_TRUE(built.Build(before.data(), before.size()));
    std::vector<std::string> expected;
    for (const Entry& e : c.after) expected.push_back(Describe(e));
    EXPECT_EQ(DaclOf(t, built.Get()), expected);
    EXPECT_EQ(ControlOf(built.Get()) & SE_SELF_RELATIVE, 0) << "the new descriptor is absolute";
  }
}

// Here the DACL is marked present but its pointer is null, which Windows treats as full access for
// everyone. The result must still be a real list holding just the Everyone entry.
TEST(EveryoneAccessDescriptorTest, NullListCountsAsNone) {
  const Trustees t;
  const std::vector<BYTE> before = MakeDescriptor(t, nullptr, 0, /*nullDacl=*/true);
  platform::EveryoneAccessDescriptor built;
  ASSERT_TRUE(built.Build(before.data(), before.size()));
  EXPECT_EQ(DaclOf(t, built.Get()), std::vector<std::string>{Describe({Entry::kAllow, "Everyone", kModify, false})});
}

// The second pass has to remove the entry added by the first and put it back in the same place:
// Users, Everyone with modify, then inherited System.
TEST(EveryoneAccessDescriptorTest, ApplyingTwiceGivesTheSameList) {
  const Trustees t;
  const std::vector<Entry> entries = {{Entry::kAllow, "Users", kRead, false},
                                      {Entry::kAllow, "Everyone", kRead, false},
                                      {Entry::kAllow, "System", FILE_ALL_ACCESS, true}};
  const std::vector<BYTE> original = MakeDescriptor(t, &entries, SE_DACL_AUTO_INHERITED);
  platform::EveryoneAccessDescriptor once;
  ASSERT_TRUE(once.Build(original.data(), original.size()));

  DWORD size = 0;
  // Build produces an absolute descriptor, whose parts are reached through pointers, so it is
  // packed into one self-relative block before it can serve as input again.
  EXPECT_FALSE(MakeSelfRelativeSD(once.Get(), nullptr, &size));
  std::vector<BYTE> onceRelative(size);
  ASSERT_TRUE(MakeSelfRelativeSD(once.Get(), onceRelative.data(), &size));
  platform::EveryoneAccessDescriptor twice;
  ASSERT_TRUE(twice.Build(onceRelative.data(), onceRelative.size()));

  EXPECT_EQ(DaclOf(t, twice.Get()), DaclOf(t, once.Get()));
  EXPECT_EQ(ControlOf(twice.Get()), ControlOf(once.Get()));
}

TEST(EveryoneAccessDescriptorTest, CarriesTheInheritanceState) {
  const Trustees t;
  const std::vector<Entry> entries = {{Entry::kAllow, "System", FILE_ALL_ACCESS, true}};
  struct ControlCase {
    const char* name;
    SECURITY_DESCRIPTOR_CONTROL before;
    SECURITY_DESCRIPTOR_CONTROL expected;
  };
  // Comparisons are limited to these bits, because the control word also carries others, such as
  // the self-relative flag, that differ between input and result.
  const SECURITY_DESCRIPTOR_CONTROL kBits = SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ | SE_DACL_PROTECTED;
  const ControlCase cases[] = {
      {"auto-inherited", SE_DACL_AUTO_INHERITED, SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ},
      {"protected", SE_DACL_PROTECTED, SE_DACL_PROTECTED},
      {"auto-inherited wins over protected", SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED,
       SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ},
      {"neither", 0, 0},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BYTE> before = MakeDescriptor(t, &entries, c.before);
    // Confirms that the input really carries the bits of the case; otherwise a wrong result could
    // come from the helper instead of Build.
    ASSERT_EQ(ControlOf(const_cast<BYTE*>(before.data())) & kBits, c.before);
    platform::EveryoneAccessDescriptor built;
    ASSERT_TRUE(built.Build(before.data(), before.size()));
    EXPECT_EQ(ControlOf(built.Get()) & kBits, c.expected);
    EXPECT_NE(ControlOf(built.Get()) & SE_DACL_PRESENT, 0);
  }
}

// Null input is refused with false, and Get stays null rather than pointing to a partly built
// descriptor.
TEST(EveryoneAccessDescriptorTest, RefusesNoDescriptor) {
  platform::EveryoneAccessDescriptor built;
  EXPECT_FALSE(built.Build(nullptr, 0));
  EXPECT_EQ(built.Get(), nullptr);
}

#else

// lstat looks at the path itself, so a link would report its own mode. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The accounts that may change the settings are the members of the data folder's group: the file
// becomes readable and writable for that group, readable for others, and never writable by others.
TEST(AccessRightsTest, GivesTheFolderGroupReadAndWriteAndOthersNoWrite) {
  TempFolder temp;
  const auto path = temp.Path() / "f.properties";
  test::WriteBytes(path, "<xmlroot/>\r\n");
  // Each row equals the old mode with 0664 added and write for others removed. So 0700 becomes
  // 0764, keeping the owner's execute bit, and 0602 becomes 0666 and then 0664.
  const struct {
    mode_t before;
    mode_t after;
  } cases[] = {{0600, 0664}, {0640, 0664}, {0644, 0664}, {0700, 0764}, {0666, 0664}, {0400, 0664}, {0602, 0664}};
  for (const auto& c : cases) {
    // The trace prints the mode in decimal, so 0600 appears as 384.
    SCOPED_TRACE(c.before);
    ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    platform::GrantEveryoneAccessToFile(PathU16(path));
    EXPECT_EQ(ModeOf(path), c.after);
  }
  if (geteuid() != 0) return;  // only a privileged account can hand a file to another group
  struct stat folder {};
  ASSERT_EQ(stat(temp.Path().c_str(), &folder), 0);
  // Any group other than the folder's will do; the offset ensures the two differ, so the final
  // check passes only if the call changed the group.
  ASSERT_EQ(chown(path.c_str(), 0, folder.st_gid + 4321), 0);
  platform::GrantEveryoneAccessToFile(PathU16(path));
  struct stat file {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  EXPECT_EQ(file.st_gid, folder.st_gid);
}

TEST(AccessRightsTest, DoesNotFollowALinkNorTouchAFolder) {
  TempFolder temp;
  const auto target = temp.Path() / "elsewhere";
  test::WriteBytes(target, "secret");
  // 0600 would turn into 0664 if the link were followed, so an unchanged mode shows that the
  // target was not touched.
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const auto link = temp.Path() / "f.properties";
  std::filesystem::create_symlink(target, link);
  platform::GrantEveryoneAccessToFile(PathU16(link));
  EXPECT_EQ(ModeOf(target), 0600u);

  const auto folder = temp.Path() / "folder";
  std::filesystem::create_directory(folder);
  // Handled like a file, the folder would end up as 0764 instead of staying 0700.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  platform::GrantEveryoneAccessToFile(PathU16(folder));
  EXPECT_EQ(ModeOf(folder), 0700u);
}

#endif

}  // namespace
}  // namespace qlx
