// qlx for C++17: the 21 functions of qlx.h with C++ types. Header-only; link the qlx library.
//
//   qlx::Client local;                                   // this machine's property files
//   std::u16string port = local.add_port();              // u"LMVPRT001"
//   local.set(port, qlx::setting::BaudRate, 19200);      // checked against the capability file
//   local.set(port, qlx::setting::Parity, u"even");      // names of enumerated values
//   uint32_t baud = local.get_number(port, qlx::setting::BaudRate);
//   qlx::Client remote(qlx::Target(u"127.0.0.1:9100"));   // the same through the service
//
//   std::error_code ec;                                  // or without exceptions:
//   auto names = remote.ports(ec);                       // ec holds the result, names {} on error
//
// Text goes in and out as std::u16string (qlx::Client) or std::wstring (qlx::WClient), on every
// system; the header converts to the library's UTF-16 where the two differ. The buffer contract
// is handled inside: every call that returns data asks for the size, allocates and fetches,
// again when the data grew in between. A result other than QLX_OK throws qlx::error (a
// std::system_error with the code, its name and the function), or, in the overloads that take a
// std::error_code&, is stored there (category qlx::result_category(), value the code's 32 bits).
// Those overloads throw nothing: an allocation that fails is reported as QLX_ERR_FAILED.
//
// A Client is a target and nothing else: it holds no connection and no file; every call builds
// its own. It may be used from several threads at once.
//
// The header of each part: qlx/errors.hpp (result codes and exceptions), qlx/catalogue.hpp (the
// settings), qlx/target.hpp and qlx/client.hpp; this one includes them all.
#ifndef QLX_QLX_HPP
#define QLX_QLX_HPP

#include "catalogue.hpp"
#include "client.hpp"
#include "errors.hpp"
#include "qlx.h"
#include "target.hpp"

#endif  // QLX_QLX_HPP
