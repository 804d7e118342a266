#include "api/server/request_policy.hpp"

#include <algorithm>
#include <variant>

namespace vedur::api {

HeadVerdict RequestPolicy::onHead(HeaderBlockScan::Status scan, std::string_view bytes,
                                  const HeadResult* parsed) {
  // Judged on the bytes rather than the parse, which a refused request may not have reached: a
  // refusal to HEAD then carries no body, which the client would otherwise read as the start of
  // the next reply.
  head_ = bytes.starts_with("HEAD ");
  if (scan == HeaderBlockScan::Status::kIncomplete)
    return {HeadVerdict::Action::kAbort, {0, {}}, false};
  if (scan == HeaderBlockScan::Status::kTooLarge)
    return {HeadVerdict::Action::kRefuse, {431, {}}, head_};
  if (parsed == nullptr) return {HeadVerdict::Action::kRefuse, {400, {}}, head_};
  if (const Refusal* refusal = std::get_if<Refusal>(parsed))
    return {HeadVerdict::Action::kRefuse, *refusal, head_};
  const RequestHead& request = std::get<RequestHead>(*parsed);
  keepAlive_ = request.keepAlive;
  expectContinue_ = request.expectContinue;
  close_ = !keepAlive_;
  return {};
}

HeadVerdict RequestPolicy::onRoute(RouteDecision::Outcome outcome) const {
  if (outcome == RouteDecision::Outcome::kBadTarget)
    return {HeadVerdict::Action::kRefuse, {400, "bad percent escape in path"}, head_};
  return {};
}

HeadVerdict RequestPolicy::onNoRoom(std::string_view bytes) {
  head_ = bytes.starts_with("HEAD ");
  close_ = true;
  return {HeadVerdict::Action::kRefuse, {503, kErrNoRoom}, head_, true};
}

std::string_view RequestPolicy::requestLineTarget(std::string_view bytes) {
  const size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) return {};
  const std::string_view line = bytes.substr(0, end);
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first) return {};
  return line.substr(first + 1, last - first - 1);
}

ReadPlan RequestPolicy::planRead(size_t size, size_t capacity, size_t maxSize) {
  const size_t room = capacity - size;
  if (room >= kMinRead) return {room, 0};
  const size_t want = std::min(std::max(capacity, kReadChunk), maxSize - size);
  if (want <= room) return {want, 0};
  // As the buffer itself grows: to twice what it holds, or enough for the read.
  return {want, std::min(maxSize, std::max(2 * size, size + want))};
}

BodyRead RequestPolicy::nextBodyRead(bool bodyDone) {
  if (!bodyReadable(bodyDone)) return BodyRead::kEnded;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    return BodyRead::kContinueFirst;
  }
  return BodyRead::kRead;
}

std::optional<Ending> RequestPolicy::afterHandler(bool handlerFailed, bool clientGone) const {
  if (handlerFailed || clientGone) return Ending::kAbort;
  return std::nullopt;
}

UnreadBodyPlan RequestPolicy::planUnreadBody(bool bodyDone, std::optional<uint64_t> lengthLeft) {
  if (bodyDone && !bodyBroken_) return {};
  // Past a failed read the framing can no longer be trusted; a client still waiting for
  // "100 Continue" is told to give up on this connection instead of being asked for its body;
  // a declared length past the limit is not worth reading.
  if (bodyBroken_ || (expectContinue_ && !continueSent_) ||
      (lengthLeft && *lengthLeft >= kUnreadBodyDiscardLimit)) {
    close_ = true;
    return {};
  }
  // Reading goes on past the limit's last byte: a chunked body ends with framing that holds no
  // data, and only once that is read is nothing left unread.
  return {true, kUnreadBodyDiscardLimit};
}

void RequestPolicy::discardEnded(uint64_t dropped, bool bodyDone) {
  if (dropped > kUnreadBodyDiscardLimit || !bodyDone || bodyBroken_) close_ = true;
}

Ending RequestPolicy::afterReply(bool writeFailed, bool replyCloses) {
  if (writeFailed) return Ending::kAbort;
  return replyCloses ? Ending::kLinger : Ending::kKeepAlive;
}

}  // namespace vedur::api
