// The Pub/Sub streaming pull of one binding over gRPC.

#include "taluvo/channel_google_chat/streaming_pull.hpp"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "streaming_pull.grpc.pb.h"
#include "taluvo/base/json.hpp"
#include "taluvo/channel_google_chat/credentials.hpp"

namespace taluvo::channel_google_chat {

namespace {

namespace pubsub = google::pubsub::v1;

// How long Pub/Sub waits for a settlement before it delivers a message again; leases of
// messages still in hand are extended well before that.
constexpr int kAckDeadlineSeconds = 60;
constexpr auto kLeaseRenewal = std::chrono::seconds(20);

// One open stream: a reader (one pull at a time, on the blocking pool) and a writer thread for
// settlements and lease extensions, since a write may block and ack()/nack() must not.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<grpc::Channel> channel, std::string subscription, std::string token)
      : stub_(pubsub::Subscriber::NewStub(channel)), subscription_(std::move(subscription)) {
    if (!token.empty()) context_.AddMetadata("authorization", "Bearer " + token);
  }

  ~Stream() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    context_.TryCancel();
    if (writer_.joinable()) writer_.join();
    if (stream_ && !finished_) (void)stream_->Finish();
  }

  // Opens the stream with its first request. Blocking.
  std::expected<void, std::string> open() {
    stream_ = stub_->StreamingPull(&context_);
    pubsub::StreamingPullRequest first;
    first.set_subscription(subscription_);
    first.set_stream_ack_deadline_seconds(kAckDeadlineSeconds);
    if (!stream_->Write(first)) {
      finished_ = true;
      auto status = stream_->Finish();
      return std::unexpected(status.error_message().empty() ? std::string("the stream closed")
                                                            : status.error_message());
    }
    writer_ = std::thread([this] { write_loop(); });
    return {};
  }

  // The next received message, none at the end of the stream, or the stream's error. Blocking.
  PullResult read() {
    if (finished_) return PullResult{std::nullopt};
    pubsub::StreamingPullResponse response;
    while (buffer_.empty()) {
      if (!stream_->Read(&response)) {
        finished_ = true;
        auto status = stream_->Finish();
        if (status.ok() || status.error_code() == grpc::StatusCode::CANCELLED)
          return PullResult{std::nullopt};
        return std::unexpected(status.error_message());
      }
      for (auto& m : *response.mutable_received_messages()) buffer_.push_back(std::move(m));
    }
    auto m = std::move(buffer_.front());
    buffer_.pop_front();
    {
      std::lock_guard g(mutex_);
      held_.push_back(m.ack_id());
    }
    return PullResult{PulledMessage{m.message().message_id(), m.message().data(), nullptr}};
  }

  std::string last_ack_id() {
    std::lock_guard g(mutex_);
    return held_.empty() ? std::string() : held_.back();
  }

  // Ends a read in progress (it then reports the end of the stream).
  void cancel() { context_.TryCancel(); }

  // Queues a settlement for the writer; never blocks.
  void settle(std::string ack_id, bool acknowledge) {
    {
      std::lock_guard g(mutex_);
      std::erase(held_, ack_id);
      (acknowledge ? acks_ : nacks_).push_back(std::move(ack_id));
    }
    cv_.notify_all();
  }

 private:
  void write_loop() {
    std::unique_lock lock(mutex_);
    auto next_renewal = std::chrono::steady_clock::now() + kLeaseRenewal;
    while (!stopping_) {
      cv_.wait_until(lock, next_renewal,
                     [&] { return stopping_ || !acks_.empty() || !nacks_.empty(); });
      if (stopping_) return;
      pubsub::StreamingPullRequest request;
      for (auto& id : acks_) request.add_ack_ids(std::move(id));
      for (auto& id : nacks_) {
        request.add_modify_deadline_ack_ids(std::move(id));
        request.add_modify_deadline_seconds(0);
      }
      acks_.clear();
      nacks_.clear();
      if (std::chrono::steady_clock::now() >= next_renewal) {
        for (const auto& id : held_) {
          request.add_modify_deadline_ack_ids(id);
          request.add_modify_deadline_seconds(kAckDeadlineSeconds);
        }
        next_renewal = std::chrono::steady_clock::now() + kLeaseRenewal;
      }
      if (request.ack_ids_size() == 0 && request.modify_deadline_ack_ids_size() == 0) continue;
      lock.unlock();
      bool written = stream_->Write(request);
      lock.lock();
      if (!written) return;  // the stream is gone; unsettled messages come back by themselves
    }
  }

  std::unique_ptr<pubsub::Subscriber::Stub> stub_;
  std::string subscription_;
  grpc::ClientContext context_;
  std::unique_ptr<
      grpc::ClientReaderWriter<pubsub::StreamingPullRequest, pubsub::StreamingPullResponse>>
      stream_;
  bool finished_ = false;                       // reader side only
  std::deque<pubsub::ReceivedMessage> buffer_;  // reader side only

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> held_, acks_, nacks_;
  std::thread writer_;
};

class GoogleAck final : public Acknowledger {
 public:
  GoogleAck(std::shared_ptr<Stream> stream, std::string ack_id)
      : stream_(std::move(stream)), ack_id_(std::move(ack_id)) {}
  void ack() && override { stream_->settle(ack_id_, true); }
  void nack() && override { stream_->settle(ack_id_, false); }

 private:
  std::shared_ptr<Stream> stream_;
  std::string ack_id_;
};

class GooglePullSource final : public PullSource {
 public:
  explicit GooglePullSource(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  ~GooglePullSource() override { stream_->cancel(); }
  void interrupt() override { stream_->cancel(); }

  base::Awaitable<PullResult> pull_next() override {
    // The read and what follows it own the stream, not the source: a caller that stops waiting
    // may drop the source while the read is still in progress.
    auto stream = stream_;
    auto read = [stream]() -> std::pair<PullResult, std::string> {
      auto r = stream->read();
      return {std::move(r), stream->last_ack_id()};
    };
    std::pair<PullResult, std::string> got;
    try {
      got = co_await base::blocking(std::move(read));
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    }
    auto& [result, ack_id] = got;
    if (result && *result) (*result)->ack = std::make_unique<GoogleAck>(stream, ack_id);
    co_return std::move(result);
  }

 private:
  std::shared_ptr<Stream> stream_;
};

}  // namespace

base::Awaitable<std::expected<std::unique_ptr<PullSource>, std::string>>
GooglePullSourceFactory::create() {
  auto stored = co_await read_binding_credential(secrets_, space_);
  if (!stored) co_return std::unexpected(stored.error());
  if (auto checked = base::json::parse(*stored); !checked)
    co_return std::unexpected("stored credential for binding '" + space_ +
                              "' is not valid JSON: " + checked.error().to_string());
  auto credentials = ServiceAccountCredentials::from_json(*stored, std::string(kPubsubScope),
                                                          options_.clock, options_.token_client);
  if (!credentials)
    co_return std::unexpected("could not build Pub/Sub credentials for binding '" + space_ +
                              "': " + credentials.error());
  auto token = co_await (*credentials)->access_token();
  if (!token) co_return std::unexpected(token.error());

  auto open = [endpoint = options_.endpoint, insecure = options_.insecure_loopback,
               subscription = subscription_,
               token = *token]() -> std::expected<std::shared_ptr<Stream>, std::string> {
    auto channel_credentials =
        insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials({});
    auto channel = grpc::CreateChannel(endpoint, channel_credentials);
    if (!channel) return std::unexpected(std::string("could not create the Pub/Sub channel"));
    auto stream = std::make_shared<Stream>(channel, subscription, token);
    if (auto r = stream->open(); !r) return std::unexpected(r.error());
    return stream;
  };
  std::expected<std::shared_ptr<Stream>, std::string> stream;
  try {
    stream = co_await base::blocking(std::move(open));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  if (!stream) co_return std::unexpected(stream.error());
  co_return std::make_unique<GooglePullSource>(std::move(*stream));
}

}  // namespace taluvo::channel_google_chat
