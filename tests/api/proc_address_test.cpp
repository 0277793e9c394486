// Every export found by its undecorated name through GetProcAddress and called through a pointer
// of the header's type (its calling convention: __stdcall on 32-bit Windows) gives what the same
// call through the import library gives. On 32-bit Windows a wrong convention or a decorated
// name shows here: the name is not found, or the stack is not what the caller expects.
#include <gtest/gtest.h>

#include "support/os_headers.h"

#include <cstdint>
#include <string>

#include "qlx/qlx.h"

namespace {

// Calls `f` with a value-initialised argument of each parameter type: null pointers and zeros,
// which every export refuses without touching a file.
template <typename... Args>
uint32_t CallWithNothing(uint32_t(QLX_CALL* f)(Args...)) {
  return f(Args{}...);
}

// The stack pointer around a call through `f`: unchanged when callee and caller agree on who
// removes the arguments (the 32-bit conventions differ there; 64-bit Windows has one).
#if defined(__i386__)
#define QLX_READ_STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v))
#else
#define QLX_READ_STACK_POINTER(v) ((v) = 0)
#endif

template <typename... Args>
uint32_t CallChecked(uint32_t(QLX_CALL* f)(Args...), bool* stackKept) {
  uintptr_t before = 0;
  uintptr_t after = 0;
  QLX_READ_STACK_POINTER(before);
  const uint32_t rc = f(Args{}...);
  QLX_READ_STACK_POINTER(after);
  *stackKept = before == after;
  return rc;
}

class ProcAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(L"qlx.dll");
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  template <typename F>
  void Check(const char* name, F direct) {
    SCOPED_TRACE(name);
    FARPROC found = GetProcAddress(module_, name);
    ASSERT_NE(found, nullptr) << "no export named " << name;
    auto typed = reinterpret_cast<F>(reinterpret_cast<void*>(found));
    bool kept = false;
    const uint32_t rc = CallChecked(typed, &kept);
    EXPECT_TRUE(kept) << "the call left the stack pointer moved";
    EXPECT_EQ(rc, CallWithNothing(direct));
    EXPECT_NE(rc, QLX_OK);
  }

  HMODULE module_ = nullptr;
};

#define QLX_CHECK(name) Check(#name, &name)

TEST_F(ProcAddressTest, EveryExportByItsUndecoratedName) {
  QLX_CHECK(QLX_GetVersion);
  QLX_CHECK(QLX_EnumPortName);
  QLX_CHECK(QLX_AddPort);
  QLX_CHECK(QLX_DelPort);
  QLX_CHECK(QLX_GetPortConfigNumber);
  QLX_CHECK(QLX_GetPortConfigString);
  QLX_CHECK(QLX_SetPortConfigNumber);
  QLX_CHECK(QLX_SetPortConfigString);
  QLX_CHECK(QLX_DelPortConfig);
  QLX_CHECK(QLX_EnumPortCapabilityValue);
  QLX_CHECK(QLX_GetPortCapabilityRange);
  QLX_CHECK(QLX_GetPortCapabilityDefault);
  QLX_CHECK(QLX_GetPortCapabilityValue);
  QLX_CHECK(QLX_EnumCustomValue);
  QLX_CHECK(QLX_GetCustomValueNumber);
  QLX_CHECK(QLX_GetCustomValueString);
  QLX_CHECK(QLX_GetCustomValueBinary);
  QLX_CHECK(QLX_SetCustomValueNumber);
  QLX_CHECK(QLX_SetCustomValueString);
  QLX_CHECK(QLX_SetCustomValueBinary);
  QLX_CHECK(QLX_DelCustomValue);
}

// A real call through a found pointer: the version text.
TEST_F(ProcAddressTest, TheVersionThroughAFoundPointer) {
  auto get = reinterpret_cast<decltype(&QLX_GetVersion)>(
      reinterpret_cast<void*>(GetProcAddress(module_, "QLX_GetVersion")));
  ASSERT_NE(get, nullptr);
  QLX_CHAR buffer[64] = {};
  ASSERT_EQ(get(buffer, 64), QLX_OK);
  EXPECT_NE(buffer[0], 0);
}

}  // namespace
