/*
 * Runs the pull source against an in-process gRPC subscriber and a fake token endpoint, from the
 * stored credential to the settled message. Typically a test stores a key, creates a source
 * through the factory, posts messages and pulls them; acknowledgements, returns and lease
 * extensions travel back on the same stream, where FakeSubscriber records them. The test thread,
 * the stream handler and its reader thread share those records under one mutex. Settlements arrive
 * asynchronously, so tests wait for them with eventually unless a later delivery already proves
 * them.
 */
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "service_account_key.hpp"
#include "streaming_pull.grpc.pb.h"
#include "taluvo/channel_google_chat/runner.hpp"
#include "taluvo/channel_google_chat/streaming_pull.hpp"
#include "taluvo/testing/loopback_http.hpp"
#include "taluvo/testing/run.hpp"

namespace taluvo::channel_google_chat {
namespace {

namespace pubsub = google::pubsub::v1;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::http_response;

// A subscriber service on loopback: it delivers its messages, redelivers a message that is given
// back, and records what the client asked for (lease extensions as "<ack id> +<seconds>").
// Ends the stream when told to.
class FakeSubscriber final : public pubsub::Subscriber::Service {
 public:
  // Guards the delivery queue, the records and end_stream. A change that the stream handler waits
  // for is followed by a notify on cv.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> to_deliver;  // (id, data)
  std::vector<std::string> acked, nacked, extended, subscriptions, authorization;
  bool end_stream = false;
  int streams = 0;

  // Serves one stream with two threads: this one writes deliveries, and a second one reads the
  // client's requests, so a settlement can come in while this one waits for work. gRPC allows one
  // reader and one writer at the same time on a stream, but not two of either.
  grpc::Status StreamingPull(grpc::ServerContext* context,
                             grpc::ServerReaderWriter<pubsub::StreamingPullResponse,
                                                      pubsub::StreamingPullRequest>* rw) override {
    pubsub::StreamingPullRequest first;
    // The opening request names the subscription. It is read here, before the reader thread
    // starts, because two threads must not read at once. A client that leaves without sending it
    // is not counted in streams.
    if (!rw->Read(&first)) return grpc::Status::OK;
    {
      std::lock_guard g(mutex);
      ++streams;
      subscriptions.push_back(first.subscription());
      // Metadata values are not null-terminated, so the string is built from pointer and size. An
      // absent header is recorded as an empty string, which keeps this list in step with
      // subscriptions.
      auto auth = context->client_metadata().find("authorization");
      authorization.emplace_back(auth == context->client_metadata().end()
                                     ? std::string()
                                     : std::string(auth->second.data(), auth->second.size()));
    }
    std::thread reader([&] {
      pubsub::StreamingPullRequest r;
      while (rw->Read(&r)) {
        std::lock_guard g(mutex);
        for (const auto& id : r.ack_ids()) acked.push_back(id);
        // Ids and seconds are parallel lists. A deadline above zero extends a lease; zero gives
        // the message back, and it is queued once more with "again " in its data to tell the
        // second delivery from the first.
        for (int i = 0; i < r.modify_deadline_ack_ids_size(); ++i)
          if (r.modify_deadline_seconds(i) > 0) {
            extended.push_back(r.modify_deadline_ack_ids(i) + " +" +
                               std::to_string(r.modify_deadline_seconds(i)));
          } else {
            // The return is recorded and the redelivery queued under one lock, so a test that has
            // pulled the "again" copy can read nacked without waiting.
            nacked.push_back(r.modify_deadline_ack_ids(i));
            auto id = r.modify_deadline_ack_ids(i).substr(4);  // "ack-<id>"
            to_deliver.emplace_back(id, "again " + id);
          }
        cv.notify_all();
      }
    });
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return !to_deliver.empty() || end_stream || context->IsCancelled(); });
      // The end is checked before the queue is sent, so messages still queued when finish is
      // called are not delivered.
      if (end_stream || context->IsCancelled()) break;
      pubsub::StreamingPullResponse response;
      for (auto& [id, data] : to_deliver) {
        auto* m = response.add_received_messages();
        m->set_ack_id("ack-" + id);
        m->mutable_message()->set_message_id(id);
        m->mutable_message()->set_data(data);
      }
      to_deliver.clear();
      // A write can block, so the lock is released meanwhile and the reader can go on recording
      // settlements. Messages posted during the write stay in to_deliver for the next round.
      lock.unlock();
      rw->Write(response);
      lock.lock();
    }
    // The reader takes this lock for each request, so holding it across the join would deadlock.
    lock.unlock();
    // The reader may be blocked in Read. Cancelling the call makes that Read fail; without it the
    // join could wait on a client that sends nothing more.
    context->TryCancel();
    reader.join();
    return grpc::Status::OK;
  }

  // One response carries every message posted together.
  void post(std::vector<std::pair<std::string, std::string>> messages) {
    {
      std::lock_guard g(mutex);
      for (auto& m : messages) to_deliver.push_back(std::move(m));
    }
    cv.notify_all();
  }
  void post(std::string id, std::string data) { post({{std::move(id), std::move(data)}}); }
  void finish() {
    {
      std::lock_guard g(mutex);
      end_stream = true;
    }
    cv.notify_all();
  }
  // Runs f under the mutex and returns its result by value, so a test gets a copy that it can
  // compare after the lock is gone.
  template <class F>
  auto locked(F f) {
    std::lock_guard g(mutex);
    return f();
  }
};

class StreamingPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which BuildAndStart writes to port. options reads
    // it from there, so it gives a usable endpoint only after SetUp.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    // finish wakes a handler that waits on cv. Shutdown waits for running handlers, so the reverse
    // order could block for good.
    service.finish();
    server->Shutdown();
  }
  GooglePullSourceOptions options() {
    GooglePullSourceOptions o;
    o.endpoint = "127.0.0.1:" + std::to_string(port);
    o.insecure_loopback = true;
    return o;
  }
  GooglePullSourceFactory factory(GooglePullSourceOptions o) {
    return GooglePullSourceFactory("projects/p/subscriptions/s", "spaces/A", secrets, o);
  }
  GooglePullSourceFactory factory() { return factory(options()); }
  void store(std::string text) {
    ASSERT_TRUE(secrets->set("taluvo-os", "connector:google-chat:spaces/A", text));
  }

  // Declared before server, so it is destroyed after the server that holds a pointer to it.
  FakeSubscriber service;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  testing::StartedRuntime rt;
  std::shared_ptr<platform::MemorySecretStore> secrets =
      std::make_shared<platform::MemorySecretStore>();
  FakeHttpServer tokens{[](const FakeRequest&) {
    return http_response(200, "OK", R"({"access_token":"pubsub-token","expires_in":3600})");
  }};
};

TEST_F(StreamingPullTest, CredentialProblemsFailBeforeAnyStream) {
  // One factory made before any credential exists serves all three attempts: create reads the
  // store anew each time and so meets each credential stored in between.
  auto f = factory();
  auto missing = testing::run(rt, f.create());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no credential stored for binding 'spaces/A'");
  store("{not json");
  auto bad = testing::run(rt, f.create());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().starts_with("stored credential for binding 'spaces/A' is not valid JSON: "))
      << bad.error();
  store(R"({"private_key":"x"})");
  auto incomplete = testing::run(rt, f.create());
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(),
            "could not build Pub/Sub credentials for binding 'spaces/A': missing field "
            "`client_email`");
  EXPECT_EQ(service.locked([&] { return service.streams; }), 0);
}

// Follows one message to its acknowledgement and another through a return and a second delivery,
// then ends the stream.
TEST_F(StreamingPullTest, MessagesArriveOneAtATimeAndGivenBackOnesReturn) {
  testing_keys::TestKey key;
  store(key.json(tokens.url() + "/token"));
  auto f = factory();
  auto source = testing::run(rt, f.create());
  ASSERT_TRUE(source) << source.error();
  service.post("m1", "payload one");
  service.post("m2", "payload two");

  auto first = testing::run(rt, (*source)->pull_next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->message_id, "m1");
  EXPECT_EQ((*first)->data, "payload one");
  std::move(*(*first)->ack).ack();

  auto second = testing::run(rt, (*source)->pull_next());
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->message_id, "m2");
  std::move(*(*second)->ack).nack();

  auto again = testing::run(rt, (*source)->pull_next());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->message_id, "m2");
  EXPECT_EQ((*again)->data, "again m2");

  EXPECT_TRUE(testing::eventually([&] {
    return service.locked([&] { return service.acked == std::vector<std::string>{"ack-m1"}; });
  }));
  service.locked([&] {
    EXPECT_EQ(service.nacked, std::vector<std::string>{"ack-m2"});
    // A single entry in each list also shows that the redelivery came over the same stream and not
    // over a new one.
    EXPECT_EQ(service.subscriptions, std::vector<std::string>{"projects/p/subscriptions/s"});
    EXPECT_EQ(service.authorization, std::vector<std::string>{"Bearer pubsub-token"});
    return 0;
  });
  // The first token request carries the signed assertion as a form field. verified_claims gives
  // null unless the stored key signed it, so the comparison of the scope covers the signature too.
  auto claims =
      key.verified_claims(testing_keys::form_value(tokens.requests().at(0).body, "assertion"));
  EXPECT_EQ(claims["scope"], "https://www.googleapis.com/auth/pubsub");

  // The service ends the stream: the source reports the end, and stays ended.
  service.finish();
  auto end = testing::run(rt, (*source)->pull_next());
  // A pull has three outcomes: an error, a message, or a successful value holding nullopt, which
  // means the stream has ended.
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
  auto after = testing::run(rt, (*source)->pull_next());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}

TEST_F(StreamingPullTest, ADroppedHandleGivesItsMessageBack) {
  testing_keys::TestKey key;
  store(key.json(tokens.url() + "/token"));
  auto f = factory();
  auto source = testing::run(rt, f.create());
  ASSERT_TRUE(source) << source.error();
  service.post("m1", "payload one");
  {
    // The settlement handle lives inside first, so leaving this block destroys it unsettled, and
    // that alone must send the return.
    auto first = testing::run(rt, (*source)->pull_next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->message_id, "m1");
  }  // neither acknowledged nor given back, as by a bridge turn that failed on the way

  auto again = testing::run(rt, (*source)->pull_next());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->message_id, "m1");
  EXPECT_EQ((*again)->data, "again m1");
  EXPECT_EQ(service.locked([&] { return service.nacked; }), std::vector<std::string>{"ack-m1"});
}

// With a renewal every 20s and a bound of 60s, both messages are extended at 20s and at 40s, which
// gives 2 and then 4 entries. At 60s the bound is reached and nothing is added.
TEST_F(StreamingPullTest, LeasesOfHeldAndBufferedMessagesAreRenewedUpToTheirBound) {
  using namespace std::chrono_literals;
  testing_keys::TestKey key;
  store(key.json(tokens.url() + "/token"));
  auto clock = std::make_shared<base::time::ManualClock>();
  auto o = options();
  o.clock = clock;
  o.lease_renewal = 20s;
  o.max_lease = 60s;
  auto f = factory(o);
  auto source = testing::run(rt, f.create());
  ASSERT_TRUE(source) << source.error();
  // Both messages travel in one response, so m2 has reached the source by the time m1 is pulled.
  service.post({{"m1", "one"}, {"m2", "two"}});
  auto first = testing::run(rt, (*source)->pull_next());
  ASSERT_TRUE(first && *first);
  ASSERT_EQ((*first)->message_id, "m1");  // m2 waits in the buffer meanwhile

  auto extended = [&] { return service.locked([&] { return service.extended.size(); }); };
  auto tick = [&] {
    // The clock is moved only once something sleeps on it, so that each step meets a waiting
    // renewal timer. A failed ASSERT here leaves the lambda, not the test.
    ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() > 0; }));
    clock->advance(20s);
  };
  tick();
  EXPECT_TRUE(testing::eventually([&] { return extended() == 2; }));
  tick();
  EXPECT_TRUE(testing::eventually([&] { return extended() == 4; }));
  tick();  // both reached their bound: no further extension
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() > 0; }));
  std::move(*(*first)->ack).ack();
  // Requests on one stream keep their order, so once this acknowledgement is recorded, an
  // extension sent before it would be in the list as well.
  ASSERT_TRUE(testing::eventually([&] {
    return service.locked([&] { return service.acked == std::vector<std::string>{"ack-m1"}; });
  }));
  EXPECT_EQ(service.locked([&] { return service.extended; }),
            (std::vector<std::string>{"ack-m1 +60", "ack-m2 +60", "ack-m1 +60", "ack-m2 +60"}));

  // m2 outlived its lease in the buffer; Pub/Sub may have handed it to another binding.
  service.post("m3", "three");
  // The pull passes over m2 without an error or an empty result and goes straight on to m3.
  auto next = testing::run(rt, (*source)->pull_next());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->message_id, "m3");
}

// Ends the stream in the middle of a run of acknowledgements. How many of the 40 messages still
// come after the tenth depends on timing, so the test asks for at least 10. The loop may stop on
// an error or on the end; the pull after it must report a plain end.
TEST_F(StreamingPullTest, AStreamEndingWhileSettlementsAreWrittenReportsItsEnd) {
  testing_keys::TestKey key;
  store(key.json(tokens.url() + "/token"));
  auto f = factory();
  auto source = testing::run(rt, f.create());
  ASSERT_TRUE(source) << source.error();
  std::vector<std::pair<std::string, std::string>> batch;
  for (int i = 0; i < 40; ++i) batch.emplace_back("m" + std::to_string(i), "payload");
  service.post(std::move(batch));
  int pulled = 0;
  for (;;) {
    auto next = testing::run(rt, (*source)->pull_next());
    if (!next || !*next) break;
    if (++pulled == 10) service.finish();
    std::move(*(*next)->ack).ack();
  }
  EXPECT_GE(pulled, 10);
  auto after = testing::run(rt, (*source)->pull_next());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}

// Gives a null sender without an error, which is enough for a binding that receives no message.
class NoSenders final : public ChatSenderFactory {
 public:
  base::Awaitable<std::expected<std::shared_ptr<OutboundSender>, std::string>> create() override {
    co_return std::shared_ptr<OutboundSender>();
  }
};

TEST_F(StreamingPullTest, ShuttingDownABindingDoesNotWaitForAnIdleStream) {
  testing_keys::TestKey key;
  store(key.json(tokens.url() + "/token"));
  auto f = std::make_shared<GooglePullSourceFactory>(factory());
  BindingSupervisor supervisor(rt.executor());
  supervisor.spawn("spaces/A", f, std::make_shared<NoSenders>(), DispatchContext{});
  ASSERT_TRUE(testing::eventually([&] { return supervisor.health("spaces/A")->running; }));
  // Waits until the service has seen the stream, so that shutdown meets an open stream and not one
  // still being set up.
  ASSERT_TRUE(
      testing::eventually([&] { return service.locked([&] { return service.streams; }) == 1; }));
  // The fake's handler is still waiting on cv here, since finish runs only in TearDown. The
  // shutdown therefore has to complete without the service ending the stream.
  testing::run(rt, supervisor.shutdown());
  EXPECT_EQ(supervisor.health("spaces/A")->last_exit_restarting, false);
}

TEST_F(StreamingPullTest, AnUnreachableServiceIsAPullError) {
  testing_keys::TestKey key;
  store(key.json(tokens.url() + "/token"));
  // Built afresh instead of through options(), because the endpoint must not be the fixture's
  // running server.
  GooglePullSourceOptions o;
  o.endpoint = "127.0.0.1:1";
  o.insecure_loopback = true;
  GooglePullSourceFactory f("projects/p/subscriptions/s", "spaces/A", secrets, o);
  auto source = testing::run(rt, f.create());
  // The failure may show when the source is created or only at the first pull, and the test
  // accepts both.
  if (!source) {
    EXPECT_FALSE(source.error().empty());
    return;
  }
  auto r = testing::run(rt, (*source)->pull_next());
  EXPECT_FALSE(r && *r);
}

}  // namespace
}  // namespace taluvo::channel_google_chat
