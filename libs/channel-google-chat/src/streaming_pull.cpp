// The Pub/Sub streaming pull of one binding over gRPC.

#include "taluvo/channel_google_chat/streaming_pull.hpp"

#include <grpcpp/grpcpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "streaming_pull.grpc.pb.h"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/base/json.hpp"
#include "taluvo/base/unbounded_channel.hpp"
#include "taluvo/channel_google_chat/credentials.hpp"

namespace taluvo::channel_google_chat {

namespace {

namespace pubsub = google::pubsub::v1;

// How long Pub/Sub waits for a settlement before it delivers a message again; leases are
// extended well before that.
constexpr int kAckDeadlineSeconds = 60;
// Server-side flow control: a busy binding keeps only a few messages of a subscription it may
// share with other bindings.
constexpr std::int64_t kMaxOutstandingMessages = 8;

// One received message on its way to the run, or how the stream ended.
struct Received {
  pubsub::ReceivedMessage message;
  std::optional<std::string> error;  // set on the last item when the stream failed
};

// One open stream. The synchronous gRPC stream allows one reader and one writer at a time and
// no Finish() beside either, so it gets two threads of its own: the reader, which also calls
// Finish() once the writer has stopped, and the writer, which sends settlements and lease
// extensions queued by anyone without blocking them. Idle streams hold no pooled thread.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<grpc::Channel> channel, std::string subscription, std::string token,
         std::shared_ptr<base::time::Clock> clock, base::time::Duration max_lease)
      : stub_(pubsub::Subscriber::NewStub(channel)),
        subscription_(std::move(subscription)),
        clock_(std::move(clock)),
        max_lease_(max_lease) {
    if (!token.empty()) context_.AddMetadata("authorization", "Bearer " + token);
  }

  ~Stream() {
    if (writer_.joinable()) writer_.join();
  }

  // Opens the stream with its first request and starts both threads. Blocking.
  std::expected<void, std::string> open() {
    stream_ = stub_->StreamingPull(&context_);
    pubsub::StreamingPullRequest first;
    first.set_subscription(subscription_);
    first.set_stream_ack_deadline_seconds(kAckDeadlineSeconds);
    first.set_max_outstanding_messages(kMaxOutstandingMessages);
    if (!stream_->Write(first)) {
      auto status = stream_->Finish();
      return std::unexpected(status.error_message().empty() ? std::string("the stream closed")
                                                            : status.error_message());
    }
    writer_ = std::thread([this] { write_loop(); });
    // The reader keeps the stream alive until it has finished it.
    std::thread([self = shared_from_this()] { self->read_loop(); }).detach();
    return {};
  }

  // Ends both threads soon; the reader then reports the end of the stream.
  void shutdown() {
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    context_.TryCancel();
    stopped_.cancel();
  }

  const std::shared_ptr<base::UnboundedQueue<Received>>& inbox() const { return inbox_; }
  const base::CancellationToken& stopped() const { return stopped_; }

  // Whether a received message may still be handed out: false once its lease ran past its
  // bound while it waited in the buffer (Pub/Sub may have given it to another binding).
  bool hand_out(const std::string& ack_id) {
    std::lock_guard g(mutex_);
    return leases_.contains(ack_id);
  }

  // Queues a settlement; never blocks.
  void settle(const std::string& ack_id, bool acknowledge) {
    pubsub::StreamingPullRequest request;
    {
      std::lock_guard g(mutex_);
      leases_.erase(ack_id);
    }
    if (acknowledge) {
      request.add_ack_ids(ack_id);
    } else {
      request.add_modify_deadline_ack_ids(ack_id);
      request.add_modify_deadline_seconds(0);
    }
    enqueue(std::move(request));
  }

  // Extends every lease still within its bound and forgets the rest.
  void renew() {
    const auto now = clock_->steady_now();
    pubsub::StreamingPullRequest request;
    {
      std::lock_guard g(mutex_);
      std::erase_if(leases_, [&](const auto& lease) { return now - lease.second >= max_lease_; });
      for (const auto& [id, since] : leases_) {
        request.add_modify_deadline_ack_ids(id);
        request.add_modify_deadline_seconds(kAckDeadlineSeconds);
      }
    }
    if (request.modify_deadline_ack_ids_size() > 0) enqueue(std::move(request));
  }

 private:
  void enqueue(pubsub::StreamingPullRequest request) {
    {
      std::lock_guard g(mutex_);
      if (stopping_) return;  // unsettled messages come back by themselves
      outbox_.push_back(std::move(request));
    }
    cv_.notify_all();
  }

  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !outbox_.empty(); });
      if (stopping_) return;
      auto request = std::move(outbox_.front());
      outbox_.pop_front();
      lock.unlock();
      const bool written = stream_->Write(request);
      lock.lock();
      if (!written) return;  // the stream is gone; the reader sees that too
    }
  }

  void read_loop() {
    std::optional<std::string> error;
    for (;;) {
      pubsub::StreamingPullResponse response;
      if (!stream_->Read(&response)) break;
      const auto now = clock_->steady_now();
      {
        std::lock_guard g(mutex_);
        for (const auto& m : response.received_messages()) leases_.emplace(m.ack_id(), now);
      }
      for (auto& m : *response.mutable_received_messages())
        inbox_->push(Received{std::move(m), std::nullopt});
    }
    // Finish() only once the writer is gone: it must never run beside a Write().
    {
      std::lock_guard g(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    context_.TryCancel();
    if (writer_.joinable()) writer_.join();
    auto status = stream_->Finish();
    if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED)
      inbox_->push(Received{{}, status.error_message()});
    inbox_->close_sender();
    stopped_.cancel();
  }

  std::unique_ptr<pubsub::Subscriber::Stub> stub_;
  std::string subscription_;
  std::shared_ptr<base::time::Clock> clock_;
  base::time::Duration max_lease_;
  grpc::ClientContext context_;
  std::unique_ptr<
      grpc::ClientReaderWriter<pubsub::StreamingPullRequest, pubsub::StreamingPullResponse>>
      stream_;
  std::thread writer_;
  std::shared_ptr<base::UnboundedQueue<Received>> inbox_ =
      std::make_shared<base::UnboundedQueue<Received>>();
  base::CancellationToken stopped_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<pubsub::StreamingPullRequest> outbox_;
  // Messages received and not yet settled, buffered ones included, with their arrival.
  std::map<std::string, base::time::SteadyTime> leases_;
};

class GoogleAck final : public Acknowledger {
 public:
  GoogleAck(std::shared_ptr<Stream> stream, std::string ack_id)
      : stream_(std::move(stream)), ack_id_(std::move(ack_id)) {}
  ~GoogleAck() override {
    if (stream_) stream_->settle(ack_id_, false);
  }
  void ack() && override { std::exchange(stream_, nullptr)->settle(ack_id_, true); }
  void nack() && override { std::exchange(stream_, nullptr)->settle(ack_id_, false); }

 private:
  std::shared_ptr<Stream> stream_;
  std::string ack_id_;
};

// Extends the stream's leases on the clock until the stream stops.
base::Awaitable<void> renew_leases(std::shared_ptr<Stream> stream,
                                   std::shared_ptr<base::time::Clock> clock,
                                   base::time::Duration every) {
  for (;;) {
    auto pause = clock->sleep_for(every);
    auto paused = base::until_cancelled(stream->stopped(), std::move(pause));
    if (!co_await std::move(paused)) co_return;
    stream->renew();
  }
}

class GooglePullSource final : public PullSource {
 public:
  explicit GooglePullSource(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  ~GooglePullSource() override { stream_->shutdown(); }
  void interrupt() override { stream_->shutdown(); }

  base::Awaitable<PullResult> pull_next() override {
    // The pull owns the stream, not the source: a caller that stops waiting may drop the
    // source while the pull is still waiting.
    auto stream = stream_;
    for (;;) {
      auto popping = base::UnboundedQueue<Received>::pop(stream->inbox());
      auto popped = co_await std::move(popping);
      using Status = base::UnboundedQueue<Received>::PopStatus;
      if (popped.status != Status::Item) co_return PullResult{std::nullopt};
      auto& item = *popped.item;
      if (item.error) co_return std::unexpected(std::move(*item.error));
      if (!stream->hand_out(item.message.ack_id())) continue;
      auto* m = item.message.mutable_message();
      co_return PullResult{
          PulledMessage{std::move(*m->mutable_message_id()), std::move(*m->mutable_data()),
                        std::make_unique<GoogleAck>(stream, item.message.ack_id())}};
    }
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
               subscription = subscription_, token = *token, clock = options_.clock,
               max_lease =
                   options_.max_lease]() -> std::expected<std::shared_ptr<Stream>, std::string> {
    auto channel_credentials =
        insecure ? grpc::InsecureChannelCredentials() : grpc::SslCredentials({});
    auto channel = grpc::CreateChannel(endpoint, channel_credentials);
    if (!channel) return std::unexpected(std::string("could not create the Pub/Sub channel"));
    auto stream = std::make_shared<Stream>(channel, subscription, token, clock, max_lease);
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
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor, renew_leases(*stream, options_.clock, options_.lease_renewal),
                        boost::asio::detached);
  co_return std::make_unique<GooglePullSource>(std::move(*stream));
}

}  // namespace taluvo::channel_google_chat
