#include "config/remote.h"

#include <algorithm>
#include <memory>
#include <new>

#include "config/document.h"
#include "config/reply.h"
#include "core/result_codes.h"
#include "network/message.h"
#include "network/network_port_config.h"

namespace qlx::config {

namespace {

template <typename ReadReply>
RemoteAnswer Ask(const std::u16string& target, const Request& request, uint32_t& code, ReadReply read) {
  std::unique_ptr<CNetworkPortConfig> backend(new (std::nothrow) CNetworkPortConfig());
  if (backend == nullptr) {
    code = QLX_ERR_FAILED;
    return RemoteAnswer::kFailed;
  }
  if (backend->Initialize(target.c_str(), false) != QLX_OK) return RemoteAnswer::kUnknown;
  std::string data;
  bool sent = false;
  code = backend->CallWholeDocument(request, kWholeDocumentWaitMs, data, sent);
  if (!sent || code == QLX_ERR_INVALID_ARGUMENT) return RemoteAnswer::kUnknown;
  if (code != QLX_OK) return RemoteAnswer::kFailed;
  if (!read(data)) {
    code = QLX_ERR_FAILED;
    return RemoteAnswer::kFailed;
  }
  return RemoteAnswer::kAnswered;
}

}  // namespace

RemoteAnswer RemoteTransaction(const std::u16string& target, const Configuration& desired, const PlanOptions& options,
                               bool apply, TransactionResult& result, uint32_t& code) {
  std::string document;
  try {
    document = WriteDocument(desired);
  } catch (...) {
    code = QLX_ERR_INVALID_ARGUMENT;
    return RemoteAnswer::kFailed;
  }
  if (document.size() > kMaxDocumentBytes) {
    code = QLX_ERR_INVALID_ARGUMENT;
    return RemoteAnswer::kFailed;
  }
  const uint32_t flags = (apply ? kApplyRun : 0) | (options.prune ? kApplyPrune : 0) | (options.force ? kApplyForce : 0);
  Request request(kCmdApplyConfiguration);
  request.Number(flags).Bytes(reinterpret_cast<const uint8_t*>(document.data()), static_cast<uint32_t>(document.size()));
  return Ask(target, request, code, [&](const std::string& data) { return ReadTransactionReply(data, result); });
}

RemoteAnswer RemoteExport(const std::u16string& target, ExportResult& result, uint32_t& code) {
  return Ask(target, Request(kCmdExportConfiguration), code,
             [&](const std::string& data) { return ReadExportReply(data, result); });
}

RemoteAnswer RemoteHistory(const std::u16string& target, HistoryListing& listing, uint32_t& code) {
  return Ask(target, Request(kCmdReadHistory), code,
             [&](const std::string& data) { return ReadHistoryReply(data, listing); });
}

RemoteAnswer RemoteRollback(const std::u16string& target, size_t back, bool apply, TransactionResult& result,
                            uint32_t& code) {
  Request request(kCmdRollbackConfiguration);
  request.Number(static_cast<uint32_t>(std::min<size_t>(back, 0xFFFFFFFFu))).Number(apply ? kApplyRun : 0);
  return Ask(target, request, code, [&](const std::string& data) { return ReadTransactionReply(data, result); });
}

}  // namespace qlx::config
