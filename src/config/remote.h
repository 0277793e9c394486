// The whole-document operations on the service of a target, each one request on one connection
// (network/protocol.h): the service runs them as one transaction on its own files.
#pragma once

#include <cstdint>
#include <string>

#include "config/transaction.h"

namespace qlx::config {

enum class RemoteAnswer {
  kAnswered,  // the result holds the service's answer
  kUnknown,   // the service does not know the request, or no connection could be had before it
              // was sent: nothing changed, and the caller may go call by call
  kFailed,    // the request was sent and no usable answer came: `code` says why
};

// How long a whole-document request waits for its reply.
constexpr uint32_t kWholeDocumentWaitMs = 60000;

RemoteAnswer RemoteTransaction(const std::u16string& target, const Configuration& desired, const PlanOptions& options,
                               bool apply, TransactionResult& result, uint32_t& code);
RemoteAnswer RemoteExport(const std::u16string& target, ExportResult& result, uint32_t& code);
RemoteAnswer RemoteHistory(const std::u16string& target, HistoryListing& listing, uint32_t& code);
RemoteAnswer RemoteRollback(const std::u16string& target, size_t back, bool apply, TransactionResult& result,
                            uint32_t& code);

}  // namespace qlx::config
