// The replies of the whole-document requests (network/protocol.h) as JSON text: what the service
// writes from a transaction's result, and the client reads back into the same structures.
#pragma once

#include <cstdint>
#include <string>

#include "config/transaction.h"

namespace qlx::config {

std::string WriteTransactionReply(const TransactionResult& result);
// false for a text that is not such a reply (the peer is then taken not to be the service).
bool ReadTransactionReply(const std::string& text, TransactionResult& result);

std::string WriteExportReply(const ExportResult& result);
bool ReadExportReply(const std::string& text, ExportResult& result);

std::string WriteHistoryReply(const HistoryListing& listing);
bool ReadHistoryReply(const std::string& text, HistoryListing& listing);

// A notice of the watch request: the configuration in its watched form (or why it could not be
// read; the export document, and beside it the defaults that the document leaves out) and the
// interval within which the client repeats the request.
std::string WriteWatchNotice(const ExportResult& result, uint32_t renewMs);
bool ReadWatchNotice(const std::string& text, ExportResult& result, uint32_t& renewMs);

}  // namespace qlx::config
