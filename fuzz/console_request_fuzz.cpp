// The console's HTTP request as it arrives on a connection: the bytes of the input in pieces cut
// where the input says, each piece some time after the one before on a clock of the target's
// own, and the client perhaps closing its end after the last. Properties:
//   - however the bytes are cut, a request accepted or refused from the bytes that had arrived
//     is the request, or the refusal, of all the bytes sent at once: nothing depends on how a
//     stream happened to be split, and nothing after a whole request changes it;
//   - a request is refused as late (408) exactly when its deadline has passed (10 s for the head,
//     30 s for all of it) and the bytes so far are neither whole nor refused for what they hold;
//     one that waits is within its deadline, and no request waits beyond 30 s;
//   - an accepted request is what the console's handlers may rely on: GET or POST, a target
//     without spaces or control characters, header names in lower case, header values trimmed
//     and free of CR, LF and NUL, no Transfer-Encoding, a body of exactly Content-Length bytes.
// Input: byte 0: bits 0-2 the number of cuts, bit 3 the client closing after the last piece;
// then three bytes a cut (where, as 1/65536ths of the stream, high byte first; the wait before
// the piece, in quarter seconds); the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ui_http.h"

namespace {

using qlx::tool::HttpRequest;
using qlx::tool::IncomingRequest;
using Verdict = IncomingRequest::Verdict;

constexpr int64_t kAccepted = 7000;  // the clock's reading at the connection, not 0 on purpose
constexpr int64_t kHeadDeadlineMs = 10000;
constexpr int64_t kRequestDeadlineMs = 30000;

struct Outcome {
  Verdict verdict;
  HttpRequest request;
  int status = 0;
};

Outcome AllAtOnce(const std::string& bytes, int64_t now, bool closed) {
  IncomingRequest incoming(kAccepted);
  incoming.Append(bytes.data(), bytes.size());
  Outcome outcome{Verdict::kWaiting, {}, 0};
  outcome.verdict = incoming.Examine(now, closed, outcome.request, outcome.status);
  return outcome;
}

bool SameRequest(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.path == b.path && a.query == b.query && a.headers == b.headers && a.body == b.body;
}

bool Clean(const std::string& value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return value.empty() ||
         (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
}

void CheckAccepted(const HttpRequest& request) {
  FUZZ_CHECK(request.method == "GET" || request.method == "POST");
  FUZZ_CHECK(!request.path.empty() && request.path[0] == '/');
  for (char c : request.path) FUZZ_CHECK(static_cast<unsigned char>(c) > ' ' && c != 0x7F);
  for (const auto& [name, value] : request.headers) {
    FUZZ_CHECK(!name.empty());
    for (char c : name) FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    FUZZ_CHECK(Clean(value));
  }
  FUZZ_CHECK(request.headers.count("transfer-encoding") == 0);
  const std::string length = request.Header("content-length");
  FUZZ_CHECK(request.method != "POST" || !length.empty());
  FUZZ_CHECK(request.body.size() == (length.empty() ? 0 : std::stoul(length)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cutCount = data[0] & 7;
  const bool closeAtEnd = (data[0] & 8) != 0;
  if (size < 1 + 3 * cutCount) return 0;
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + 3 * cutCount, size - 1 - 3 * cutCount);

  // The pieces: [0, cut 1), [cut 1, cut 2) ... [last cut, end), each with the wait before it.
  std::vector<std::pair<size_t, int64_t>> cuts;
  for (size_t i = 0; i < cutCount; ++i) {
    const uint8_t* cut = data + 1 + 3 * i;
    const size_t at = stream.size() * ((size_t{cut[0]} << 8) | cut[1]) / 65536;
    cuts.emplace_back(at, int64_t{cut[2]} * 250);
  }
  std::stable_sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> ends;
  std::vector<int64_t> waits{0};
  for (const auto& [at, wait] : cuts) {
    ends.push_back(at);
    waits.push_back(wait);
  }
  ends.push_back(stream.size());

  IncomingRequest incoming(kAccepted);
  int64_t now = kAccepted;
  size_t sent = 0;
  Outcome outcome{Verdict::kWaiting, {}, 0};
  bool closed = false;
  for (size_t i = 0; i < ends.size() && outcome.verdict == Verdict::kWaiting; ++i) {
    now += waits[i];
    incoming.Append(stream.data() + sent, ends[i] - sent);
    sent = ends[i];
    closed = closeAtEnd && i + 1 == ends.size();
    outcome.verdict = incoming.Examine(now, closed, outcome.request, outcome.status);
    if (closed) FUZZ_CHECK(outcome.verdict != Verdict::kWaiting);
    if (outcome.verdict == Verdict::kWaiting) FUZZ_CHECK(!incoming.Late(now));
  }
  const std::string arrived = stream.substr(0, sent);
  // The same bytes at the moment of the connection, when no deadline can have passed.
  const Outcome early = AllAtOnce(arrived, kAccepted, closed);
  const Outcome whole = AllAtOnce(stream, kAccepted, false);
  const bool headArrived = arrived.find("\r\n\r\n") != std::string::npos;
  const int64_t deadline = kAccepted + (headArrived ? kRequestDeadlineMs : kHeadDeadlineMs);

  switch (outcome.verdict) {
    case Verdict::kComplete:
      CheckAccepted(outcome.request);
      FUZZ_CHECK(early.verdict == Verdict::kComplete && SameRequest(early.request, outcome.request));
      FUZZ_CHECK(whole.verdict == Verdict::kComplete && SameRequest(whole.request, outcome.request));
      break;
    case Verdict::kRefused:
      if (outcome.status == 408) {
        FUZZ_CHECK(now >= deadline);
        FUZZ_CHECK(early.verdict == Verdict::kWaiting);
      } else {
        FUZZ_CHECK(early.verdict == Verdict::kRefused && early.status == outcome.status);
        FUZZ_CHECK(whole.verdict == Verdict::kRefused && whole.status == outcome.status);
      }
      break;
    case Verdict::kDropped:
      FUZZ_CHECK(closed && early.verdict == Verdict::kDropped);
      break;
    case Verdict::kWaiting: {
      FUZZ_CHECK(now < deadline && sent == stream.size());
      FUZZ_CHECK(early.verdict == Verdict::kWaiting && whole.verdict == Verdict::kWaiting);
      // Nothing waits beyond the deadline: a sweep then finds it late, and its next look refuses it.
      FUZZ_CHECK(!incoming.Late(deadline - 1) && incoming.Late(deadline));
      HttpRequest request;
      int status = 0;
      FUZZ_CHECK(incoming.Examine(deadline, false, request, status) == Verdict::kRefused && status == 408);
      break;
    }
  }
  return 0;
}
