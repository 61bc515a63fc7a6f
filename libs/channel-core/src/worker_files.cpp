// g++ 12 misreads Asio's coroutine frame allocator as mismatched new/delete once a long
// coroutine is inlined; the frames are allocated and freed by the same Asio pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The same compiler flags the strand implementation pointer of Asio as possibly null.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <boost/asio/this_coro.hpp>

#include "background.hpp"
#include "taluvo/base/channel.hpp"
#include "taluvo/channel_core/worker.hpp"

namespace taluvo::channel_core {

namespace {

// One file to send, with its own way back for the answer. Destroying a request unanswered ends the
// sender's wait, which then reports a closed grant.
struct FileRequest {
  std::filesystem::path path;
  std::string display_name;
  base::OneShotSender<FileSendOutcome> responder;
};

FileSendOutcome grant_closed() {
  return FileSendOutcome{FileSendOutcome::Kind::Failed, 0, "file grant is closed"};
}

}  // namespace

// The way a silo's shared files reach the running turn; refuses once the turn takes no more.
class TurnFileSender final : public FileSender {
 public:
  explicit TurnFileSender(base::Sender<FileRequest> tx) : tx_(std::move(tx)) {}
  // Waits twice: first for a place in the queue, which holds one request, then for the forwarder's
  // answer. Either wait ending without a result gives the same refusal.
  base::Awaitable<FileSendOutcome> send(std::filesystem::path path,
                                        std::string display_name) override {
    auto [reply, answer] = base::one_shot<FileSendOutcome>();
    auto tx = tx_;
    auto queued_op =
        tx.send(FileRequest{std::move(path), std::move(display_name), std::move(reply)});
    if (!co_await std::move(queued_op)) co_return grant_closed();
    auto answered_op = answer.receive();
    auto answered = co_await std::move(answered_op);
    if (!answered) co_return grant_closed();
    co_return std::move(*answered);
  }
  void close() { tx_.close(); }

 private:
  base::Sender<FileRequest> tx_;
};

// Runs the prompt while a second coroutine posts the files the silo shares. Cancelling
// prompt_token ends the file sharing alone; the prompt still runs to its answer.
base::Awaitable<std::expected<std::string, PromptError>> TurnWorker::prompt_with_files(
    std::string silo, PromptInput input, base::CancellationToken prompt_token) {
  using Answer = std::expected<std::string, PromptError>;
  if (!grants_) {
    auto plain = source_->prompt_silo(prompt_, std::move(silo), std::move(input));
    co_return co_await std::move(plain);
  }
  auto [tx, rx] = base::channel<FileRequest>(1);
  auto sender = std::make_shared<TurnFileSender>(std::move(tx));
  auto key = grants_->thread_key(input.message.conversation.second);
  // silo is copied here because the prompt below still needs it.
  auto open_op = grants_->open(sender, silo, std::move(key));
  auto grant = co_await std::move(open_op);
  if (!grant) {
    sender->close();
    co_return std::unexpected(PromptError{PromptError::Kind::Execution, grant.error()});
  }

  auto ex = co_await boost::asio::this_coro::executor;
  // Copied out now, since input is moved into the prompt further down.
  const ReplyTarget target = input.message.reply_target;
  auto forward = [](std::shared_ptr<TurnWorker> self, base::Receiver<FileRequest> requests,
                    ReplyTarget to) -> base::Awaitable<bool> {
    for (;;) {
      auto next_op = requests.receive();
      auto next = co_await std::move(next_op);
      if (!next) co_return true;
      // Nobody waits for this file any more, so it is dropped before it uses up budget or gets
      // posted.
      if (next->responder.receiver_gone()) continue;
      const auto now = self->clock_->now();
      if (auto budget = self->outbound_->send_budget()) {
        // The slot is taken before the post, so a post that fails still counts against the budget.
        // A value in the result means no slot was free, and it is passed on with BudgetExhausted.
        auto slot_op =
            self->ledger_.reserve_send(to.budget_key, now, budget->window, budget->limit);
        auto slot = co_await std::move(slot_op);
        if (!slot) {
          next->responder.send({FileSendOutcome::Kind::Failed, 0, slot.error().to_string()});
          continue;
        }
        if (*slot) {
          next->responder.send({FileSendOutcome::Kind::BudgetExhausted, **slot, {}});
          continue;
        }
      } else {
        // Without a budget the send is still recorded, and the file is not posted if that fails.
        auto logged_op = self->ledger_.record_send(to.budget_key, now);
        auto logged = co_await std::move(logged_op);
        if (!logged) {
          next->responder.send({FileSendOutcome::Kind::Failed, 0, logged.error().to_string()});
          continue;
        }
      }
      auto sent_op = self->outbound_->send_file(to, next->path, next->display_name);
      auto sent = co_await std::move(sent_op);
      if (sent)
        next->responder.send({FileSendOutcome::Kind::Sent, 0, {}});
      else
        next->responder.send({FileSendOutcome::Kind::Failed, 0, sent.error().to_string()});
    }
  };
  // The forwarder receives its own shared_ptr, which keeps the worker alive while it runs in the
  // background.
  auto forwarding = forward(shared_from_this(), std::move(rx), target);
  detail::Background<bool> forwarder(ex, std::move(forwarding));
  auto prompting = source_->prompt_silo(prompt_, std::move(silo), std::move(input));
  detail::Background<Answer> prompt(ex, std::move(prompting));

  bool forwarding_on = true;
  while (!prompt.is_finished()) {
    // Testing the grant makes this run once: after the reset, later passes wait for the prompt
    // alone. Waiting on a token that is already cancelled would wake the loop again and again.
    if (prompt_token.is_cancelled() && *grant) {
      // The agent can no longer share files; the prompt alone goes on.
      (*grant)->close();
      grant->reset();
      sender->close();
      forwarder.abandon();
      forwarding_on = false;
    }
    // A finished forwarder must leave the wait for the same reason: it would end each wait at
    // once.
    if (forwarding_on && forwarder.is_finished()) forwarding_on = false;
    auto token = prompt_token;
    if (forwarding_on) {
      // Nesting the two gives a wait on three events: the prompt's end, cancellation or the
      // forwarder's end.
      auto woken = detail::either(token.cancelled(), forwarder.finished());
      co_await detail::either(prompt.finished(), std::move(woken));
    } else if (*grant) {
      co_await detail::either(prompt.finished(), token.cancelled());
    } else {
      co_await prompt.finished();
    }
  }
  // The grant is empty here if cancellation already closed it, hence the test.
  if (*grant) (*grant)->close();
  sender->close();
  auto answer = prompt.take();
  // No answer to take means the prompt ended without a result, which is reported as transient.
  if (!answer)
    co_return std::unexpected(PromptError{PromptError::Kind::Transient, "prompt abandoned"});
  co_return std::move(*answer);
}

}  // namespace taluvo::channel_core
