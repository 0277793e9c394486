/*
 * Turns a result code into its name or sentence by expanding the shared table into switch cases,
 * so a value listed twice there would not compile.
 */
#include "core/result_codes.h"

namespace qlx {

const char* ResultName(uint32_t code) {
  switch (code) {
#define QLX_RESULT_NAME(value, name, text) \
  case value:                              \
    return #name;
    QLX_RESULT_CODES(QLX_RESULT_NAME)
#undef QLX_RESULT_NAME
  }
  return nullptr;
}

const char* ResultText(uint32_t code) {
  switch (code) {
#define QLX_RESULT_TEXT(value, name, text) \
  case value:                              \
    return text;
    QLX_RESULT_CODES(QLX_RESULT_TEXT)
#undef QLX_RESULT_TEXT
  }
  return nullptr;
}

}  // namespace qlx
