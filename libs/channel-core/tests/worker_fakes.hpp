/*
 * Wires a TurnWorker to in-memory ports so that whole turns can be tested without a network or
 * real waiting. WorkerTest shares one manual clock and one set of fakes with each worker it
 * creates: a test queues messages, scripts answers or failures, drives a coroutine and then looks
 * at what the fakes recorded. Most fakes guard their records with a mutex, since the coroutine
 * runs on the runtime while the test's thread moves the clock. They let go of it before awaiting
 * anything, as a held lock would block the other side.
 */
#pragma once

// g++ 12 flags inlined Asio internals (io_context, coroutine frames) with false positives.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Fakes of the channel ports for the worker's tests, and a driver that runs a coroutine in
// virtual time: whenever the code under test sleeps on the manual clock, time moves on to the
// next deadline.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ledger_fixture.hpp"
#include "taluvo/base/cancellation.hpp"
#include "taluvo/channel_core/worker.hpp"

namespace taluvo::channel_core::testing {

// A message as the fake source hands it out.
struct FakeMessage {
  std::string conversation = "chat-1";
  // In the default set of commanders, so a default message may give commands.
  std::string sender = "owner";
  std::string text = "hello";
  bool bot = false;
  // Reaches the worker only through is_echo; fetch does not copy it.
  bool echo = false;
  bool addressed = true;
  std::vector<Attachment> attachments;
};

class FakeSource : public SourceAdapter {
 public:
  std::map<std::string, FakeMessage> messages;
  std::set<std::string> commanders{"owner"};
  // While set, fetches fail with it, whether the message exists or not.
  std::optional<FetchError> fetch_error;
  std::vector<std::string> unaddressed;
  std::mutex mutex;

  std::set<std::string> throwing;  // fetched once by classification, then they throw
  std::map<std::string, int> fetches;
  base::Awaitable<std::expected<FetchedMessage, FetchError>> fetch(std::string name) override {
    std::lock_guard g(mutex);
    // The count starts at 0 and is raised after the comparison: the first fetch of a listed name
    // goes through, the second throws. Names not listed are not counted.
    if (throwing.contains(name) && fetches[name]++ > 0) throw std::runtime_error("fetch exploded");
    if (fetch_error) co_return std::unexpected(*fetch_error);
    auto it = messages.find(name);
    if (it == messages.end())
      co_return std::unexpected(FetchError{FetchError::Kind::NotFound, name});
    FetchedMessage m;
    m.conversation = {it->second.conversation, "thread"};
    m.sender = it->second.sender;
    m.text = it->second.text;
    // Shares its key with budget_key below: for chat-1 both are "budget:chat-1".
    m.reply_target = {"budget:" + it->second.conversation,
                      "{\"chat\":\"" + it->second.conversation + "\"}"};
    m.budget_key = "budget:" + it->second.conversation;
    m.sender_is_bot = it->second.bot;
    m.addressed = it->second.addressed;
    m.attachments = it->second.attachments;
    // Carries the name as a std::string inside std::any. is_echo and on_unaddressed cast it back
    // to exactly that type, and any other type would make the cast throw.
    m.record = name;
    co_return m;
  }
  base::Awaitable<std::expected<bool, FetchError>> is_echo(const FetchedMessage& m) override {
    std::lock_guard g(mutex);
    co_return messages[std::any_cast<std::string>(m.record)].echo;
  }
  bool may_command(const std::string& sender) override { return commanders.contains(sender); }
  std::optional<ReplyTarget> fallback;
  std::optional<ReplyTarget> fallback_target(const std::string&) override { return fallback; }
  base::Awaitable<void> on_unaddressed(const FetchedMessage& m) override {
    std::lock_guard g(mutex);
    unaddressed.push_back(std::any_cast<std::string>(m.record));
    co_return;
  }

  // Documents by file name: the size the sender declared, and what a download really brings.
  struct Document {
    std::optional<std::uint64_t> declared;
    std::string content;
  };
  std::map<std::string, Document> documents;
  std::vector<std::uint64_t> download_limits;
  base::Awaitable<std::expected<std::optional<std::uint64_t>, MediaError>> document_info(
      const FetchedMessage&, const Attachment& a) override {
    std::lock_guard g(mutex);
    auto it = documents.find(a.file_name.value_or(""));
    if (it == documents.end()) co_return std::unexpected(MediaError{});
    // Returns the declared size without looking at the content, so a test can let a sender
    // understate a document.
    co_return it->second.declared;
  }
  // Writes no more than the limit, as a real adapter must.
  base::Awaitable<std::expected<void, MediaError>> download_document(
      const FetchedMessage&, const Attachment& a, std::shared_ptr<Reservation> reservation,
      std::uint64_t limit) override {
    std::lock_guard g(mutex);
    download_limits.push_back(limit);
    const auto& content = documents.at(a.file_name.value_or("")).content;
    // The temporary stream closes at the end of the statement, so the staged file is complete
    // before the result is returned.
    std::ofstream(reservation->staging_path(), std::ios::binary)
        << content.substr(0, std::min<std::size_t>(content.size(), limit));
    // With 10 bytes of content and a limit of 4, the file holds 4 bytes and the error carries
    // beyond_limit 4. Content of exactly the limit succeeds.
    if (content.size() > limit) {
      MediaError e{false, "larger than its limit"};
      e.beyond_limit = limit;
      co_return std::unexpected(e);
    }
    co_return std::expected<void, MediaError>();
  }
};

// Saves into `root`/attachments/<name>, "-2", "-3", ... when taken, as the workspace store does.
class FakeStore : public AttachmentStore {
 public:
  explicit FakeStore(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "attachments");
  }
  // The sizes asked for, in order, including those of reservations later aborted.
  std::vector<std::uint64_t> reserved_sizes;
  std::mutex mutex;

  base::Awaitable<std::expected<std::shared_ptr<Reservation>, StoreError>> reserve(
      std::string, std::string name, std::uint64_t size) override {
    std::lock_guard g(mutex);
    reserved_sizes.push_back(size);
    auto id = next_++;
    names_[id] = name;
    // The staging path lies beside the attachments directory, not in it, so unfinished files do
    // not show up in saved_files. No file is created yet; the download does that.
    co_return std::make_shared<Reservation>(root_ / (".partial-" + std::to_string(id)), id);
  }
  base::Awaitable<std::expected<std::string, StoreError>> commit(std::uint64_t id) override {
    std::lock_guard g(mutex);
    const auto& name = names_.at(id);
    std::string relative = "attachments/" + name;
    // With a.pdf taken it tries 2-a.pdf, then 3-a.pdf. The mutex covers both the search and the
    // rename, so two commits cannot settle on the same name.
    for (int n = 2; std::filesystem::exists(root_ / relative); ++n)
      relative = "attachments/" + std::to_string(n) + "-" + name;
    std::filesystem::rename(root_ / (".partial-" + std::to_string(id)), root_ / relative);
    co_return relative;
  }
  base::Awaitable<void> abort(std::uint64_t id) override {
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing, for example when nothing was
    // downloaded or the file was already renamed by commit.
    std::filesystem::remove(root_ / (".partial-" + std::to_string(id)), ec);
    co_return;
  }
  std::size_t saved_files() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(root_ / "attachments"),
                      std::filesystem::directory_iterator()));
  }

 private:
  std::filesystem::path root_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::string> names_;
};

// Posts are recorded with the clock's time; answers can be scripted per post.
class FakeOutbound : public OutboundPort {
 public:
  struct Post {
    std::string client_id;
    std::string text;
    base::time::SystemTime at;
  };
  explicit FakeOutbound(std::shared_ptr<base::time::Clock> clock, bool idempotent = false,
                        bool budget = true)
      : clock_(std::move(clock)), idempotent_(idempotent), budget_(budget) {}

  std::vector<Post> posts;
  std::deque<ReplyError> failures;  // answered, in order, before posts succeed
  std::mutex mutex;

  bool idempotent_posts() const override { return idempotent_; }
  std::optional<SendBudget> send_budget() const override {
    return budget_ ? std::optional<SendBudget>(SendBudget{}) : std::nullopt;
  }
  // Built from message and chunk alone, so a repeated post carries the same id: chunk 0 of "m" is
  // "m#0".
  std::string client_id(const std::string& message, std::uint64_t chunk) override {
    return message + "#" + std::to_string(chunk);
  }
  std::string notice_client_id(const std::string& key) override { return key + "#notice"; }
  base::Awaitable<std::expected<DeliveryReceipt, ReplyError>> post(ReplyTarget, std::string id,
                                                                   std::string text) override {
    std::lock_guard g(mutex);
    if (!failures.empty()) {
      // Copied before pop_front destroys the queued element. A scripted failure leaves no entry in
      // posts.
      auto e = failures.front();
      failures.pop_front();
      co_return std::unexpected(e);
    }
    posts.push_back({id, text, clock_->now()});
    // The receipt's time is fixed and does not follow the clock; the time of the post is in
    // Post::at.
    co_return DeliveryReceipt{"sent/" + id, "2023-11-14T22:13:20+00:00"};
  }
  // Cuts by bytes: 9000 bytes at a chunk size of 4000 give 4000, 4000 and 1000. An empty answer
  // gives no chunks. chunk_size must stay above zero, or the loop would not advance.
  std::vector<std::string> split_reply(const std::string& answer) override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < answer.size(); i += chunk_size)
      out.push_back(answer.substr(i, chunk_size));
    return out;
  }
  // Copies under the lock, so a test can compare the result while posts still arrive.
  std::vector<std::string> texts() {
    std::lock_guard g(mutex);
    std::vector<std::string> t;
    for (auto& p : posts) t.push_back(p.text);
    return t;
  }
  std::size_t chunk_size = 4000;

 private:
  std::shared_ptr<base::time::Clock> clock_;
  bool idempotent_;
  bool budget_;
};

// Answers by script; with `hang` a prompt never answers until it is abandoned, and a prompt
// whose text starts with "hold" answers only once `release` is cancelled.
class FakePrompt : public AgentPrompt {
 public:
  struct Call {
    std::string silo, conversation, thread, text;
  };
  std::vector<Call> calls;
  std::vector<std::string> cancels;
  std::string answer = "the answer";
  std::optional<AgentPromptError> error;
  bool hang = false;
  bool hang_cancel = false;
  base::CancellationToken release;
  // Runs inside each prompt before it answers (a silo sharing files, say).
  std::function<base::Awaitable<void>()> during;
  // Keys must be lower case, because resolve_silo lowers what was typed before looking it up.
  std::map<std::string, std::string> silos{{"ops", "ops"}};
  std::mutex mutex;

  base::Awaitable<std::expected<std::string, AgentPromptError>> prompt_with_resources(
      std::string silo, std::string conversation, std::string thread, std::string text,
      std::vector<PromptResource>) override {
    bool h;
    {
      std::lock_guard g(mutex);
      // Recorded before any waiting, so a test can see that a prompt has arrived while it is still
      // held.
      calls.push_back({silo, conversation, thread, text});
      h = hang;
    }
    if (h) {
      // Nobody else has this token, so the wait ends only when the coroutine itself is abandoned.
      base::CancellationToken never;
      co_await never.cancelled();
    }
    if (text.starts_with("hold")) co_await release.cancelled();
    if (during) {
      // If the function is a coroutine lambda with captures, they live in the stored function
      // object, so it must not be replaced while a prompt is running it.
      auto work = during();
      co_await std::move(work);
    }
    std::lock_guard g(mutex);
    // Read only after the waiting, so a test may change the error or answer while a prompt is
    // held.
    if (error) co_return std::unexpected(*error);
    co_return answer;
  }
  base::Awaitable<std::expected<Resolved, AgentPromptError>> resolve_silo(
      std::string typed) override {
    std::string lower;
    for (char c : typed)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    auto it = silos.find(lower);
    // An unknown silo is a successful result of its own kind, not an error.
    if (it == silos.end()) co_return Resolved{Resolved::Kind::NoSuchSilo, {}};
    co_return Resolved{Resolved::Kind::Found, it->second};
  }
  base::Awaitable<std::expected<void, AgentPromptError>> cancel(std::string silo, std::string,
                                                                std::string) override {
    bool h;
    {
      std::lock_guard g(mutex);
      // Noted before a possible hang, so the cancel is visible even if it never returns.
      cancels.push_back(silo);
      h = hang_cancel;
    }
    if (h) {
      base::CancellationToken never;
      co_await never.cancelled();
    }
    co_return std::expected<void, AgentPromptError>();
  }
  std::size_t call_count() {
    std::lock_guard g(mutex);
    return calls.size();
  }
};

// Grants that remember the turn's file sender and whether the grant is open.
class FakeGrants : public FileGrantPort {
 public:
  struct Grant : OpenGrant {
    explicit Grant(std::shared_ptr<bool> open) : open_(std::move(open)) {}
    // Dropping the grant closes it, so the flag also falls when a turn ends without calling close.
    // Closing twice does no harm.
    ~Grant() override { close(); }
    void close() override { *open_ = false; }
    std::shared_ptr<bool> open_;
  };
  std::shared_ptr<FileSender> sender;
  std::string opened_for;
  // Held jointly with the grants, so a grant that outlives this object still writes to valid
  // memory. There is one flag for all grants: closing any of them makes it false.
  std::shared_ptr<bool> is_open = std::make_shared<bool>(false);

  std::string thread_key(std::string_view thread) override { return "key:" + std::string(thread); }
  base::Awaitable<std::expected<std::unique_ptr<OpenGrant>, std::string>> open_grant(
      std::shared_ptr<FileSender> s, std::string silo, std::string key) {
    sender = std::move(s);
    opened_for = silo + "/" + key;
    *is_open = true;
    co_return std::unique_ptr<OpenGrant>(std::make_unique<Grant>(is_open));
  }
  base::Awaitable<std::expected<std::unique_ptr<OpenGrant>, std::string>> open(
      std::shared_ptr<FileSender> s, std::string silo, std::string key) override {
    return open_grant(std::move(s), std::move(silo), std::move(key));
  }
};

class FakeSink : public OutcomeSink {
 public:
  std::vector<std::pair<OutcomeEvent, std::string>> events;
  std::mutex mutex;
  // Events recorded without a silo are stored under "?", which keeps them apart from those that
  // name one.
  void record(const OutcomeEvent& e) override { record_for_silo(e, "?"); }
  void record_for_silo(const OutcomeEvent& e, const std::string& silo) override {
    std::lock_guard g(mutex);
    events.emplace_back(e, silo);
  }
  std::vector<std::string> labels() {
    std::lock_guard g(mutex);
    std::vector<std::string> out;
    for (auto& [e, s] : events) out.push_back(e.kind.label());
    return out;
  }
};

// Runs `a` on `rt`; while it is not done and something sleeps on `clock`, moves the clock to
// the earliest deadline.
template <class T>
T run_virtual(base::Runtime& rt, base::time::ManualClock& clock, base::Awaitable<T> a) {
  // Shared with the coroutine, which may still be running and needs the promise after this
  // function has given up.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The lambda captures nothing and takes both values as parameters, because parameters are kept
  // in the coroutine frame while captures would vanish with the lambda.
  auto body = [](base::Awaitable<T> work,
                 std::shared_ptr<std::promise<T>> p) -> base::Awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(work);
        p->set_value();
      } else {
        p->set_value(co_await std::move(work));
      }
    } catch (...) {
      // Hands the exception over to future.get(), which rethrows it in the test's thread.
      p->set_exception(std::current_exception());
    }
  };
  boost::asio::co_spawn(rt.context(), body(std::move(a), promise), boost::asio::detached);
  // Measured in real time, since virtual time moves on even when the work never finishes.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The short real wait gives the coroutine a chance to run and to set its next sleep before the
  // clock is looked at again.
  while (future.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "coroutine did not finish";
      throw std::runtime_error("coroutine hung");
    }
    // Without a sleeper there is no deadline to jump to, so the loop just waits for the running
    // work.
    if (auto next = clock.next_deadline()) {
      auto d = *next - clock.steady_now();
      // A deadline already passed would give a negative step; it becomes zero, so the clock never
      // runs backwards. At 100 with the next deadline at 130, the step is 30.
      clock.advance(d > base::time::Duration::zero() ? d : base::time::Duration::zero());
    }
  }
  return future.get();
}

class WorkerTest : public LedgerTest {
 protected:
  // The base fixture is built first, so open() and the inherited clock are ready when the members
  // are initialised.
  WorkerTest() : ledger_(open()) {}

  // Without a deadline unless a test asks for one: the virtual clock moves on whenever
  // anything sleeps, and would otherwise jump past it while a turn still works.
  static WorkerConfig no_deadline() {
    WorkerConfig c;
    c.turn_deadline = std::chrono::nanoseconds::max();
    return c;
  }
  std::shared_ptr<TurnWorker> worker(WorkerConfig config = no_deadline()) {
    if (config.default_silo.empty()) config.default_silo = "main";
    // The worker gets the same fakes the test holds, so scripts can still be changed after it is
    // created.
    auto w = TurnWorker::create(config, source_, prompt_, outbound_, ledger_, clock_);
    w->with_outcome_sink("whatsapp", sink_);
    return w;
  }
  void queue(std::string name, FakeMessage m = {}) {
    {
      // The lock is dropped before the ledger is touched, and the message is in the source before
      // its row exists, so a worker that finds the row can also fetch it.
      std::lock_guard g(source_->mutex);
      source_->messages[name] = std::move(m);
    }
    // Queued at the current virtual time, so messages queued after the clock has moved on come
    // later in the queue.
    insert(ledger_, name, base::time::unix_seconds(clock_->now()));
  }
  std::string status(const std::string& name) {
    return scalar("SELECT status FROM inbox_entries WHERE message_resource_name = '" + name + "'");
  }
  std::string detail(const std::string& name) {
    return scalar("SELECT status_detail FROM inbox_entries WHERE message_resource_name = '" + name +
                  "'");
  }
  template <class T>
  T drive(base::Awaitable<T> a) {
    return run_virtual(rt_, *clock_, std::move(a));
  }

  ChannelLedger ledger_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakePrompt> prompt_ = std::make_shared<FakePrompt>();
  std::shared_ptr<FakeOutbound> outbound_ = std::make_shared<FakeOutbound>(clock_);
  std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>();
};

}  // namespace taluvo::channel_core::testing
